# TESSALINE_SANITIZE applies to everything built in this tree, tests included.
if(TESSALINE_SANITIZE)
    add_compile_options(-fsanitize=${TESSALINE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${TESSALINE_SANITIZE})
endif()
