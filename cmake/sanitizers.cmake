if(LUMBRA_SANITIZE)
    add_compile_options(-fsanitize=${LUMBRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${LUMBRA_SANITIZE})
endif()
