# Sanitizer builds (KAVROL_SANITIZE=address,undefined or thread). They exist to run the
# test suite, so they favour a short compile: light optimisation and line tables only
# (enough for the sanitizers' stack traces), placed after the build type's own flags so
# that they win.
set(KAVROL_SANITIZE_CODEGEN "-O1;-g1" CACHE STRING "Optimisation and debug-info flags of the sanitizer builds")

if(KAVROL_SANITIZE)
    add_compile_options(${KAVROL_SANITIZE_CODEGEN} -fsanitize=${KAVROL_SANITIZE} -fno-omit-frame-pointer)
    if(KAVROL_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    add_link_options(-fsanitize=${KAVROL_SANITIZE})
endif()
