# Sanitizer builds (KAVROL_SANITIZE=address,undefined or thread). They exist to run the
# test suite, so they favour a short compile: light optimisation and line tables only
# (enough for the sanitizers' stack traces), placed after the build type's own flags so
# that they win.
set(KAVROL_SANITIZE_CODEGEN "-O1;-g1" CACHE STRING "Optimisation and debug-info flags of the sanitizer builds")

if(KAVROL_SANITIZE)
    set(_kavrol_sanitizers "${KAVROL_SANITIZE}")
    if(KAVROL_SANITIZE MATCHES "undefined")
        # A cast of a value that does not fit the target type (NaN or inf to int) is not
        # part of the compiler's "undefined" group; checked too.
        string(APPEND _kavrol_sanitizers ",float-cast-overflow")
    endif()
    add_compile_options(${KAVROL_SANITIZE_CODEGEN} -fsanitize=${_kavrol_sanitizers} -fno-omit-frame-pointer)
    if(KAVROL_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined,float-cast-overflow)
    endif()
    add_link_options(-fsanitize=${_kavrol_sanitizers})
endif()
