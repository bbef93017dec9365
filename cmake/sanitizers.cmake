if(LUMBRA_SANITIZE)
    add_compile_options(-fsanitize=${LUMBRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${LUMBRA_SANITIZE})
    if(LUMBRA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Asio's handler fences draw GCC's "not supported with TSan" warning;
        # each worker context runs on one thread, so they order nothing here.
        add_compile_options(-Wno-tsan)
    endif()
endif()
