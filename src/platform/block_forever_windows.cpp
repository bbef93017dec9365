/*
 * Parks the calling thread in an endless sleep, repeated should it return.
 */
#include "platform/block_forever.hpp"

#include <windows.h>

namespace lumbra::platform {

void blockForever() {
    for (;;) {
        ::Sleep(INFINITE);
    }
}

} // namespace lumbra::platform
