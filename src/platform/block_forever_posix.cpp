/*
 * Parks the calling thread, going back to sleep after each handled signal.
 */
#include "platform/block_forever.hpp"

#include <unistd.h>

namespace lumbra::platform {

void blockForever() {
    for (;;) {
        ::pause();
    }
}

} // namespace lumbra::platform
