# The framework's module sources are the largest compile units of every build, and nothing
# here debugs inside them: they get line tables only. In the address/undefined sanitizer
# build, the modules that read text, numbers, XML, JSON, ZIP archives and audio files from
# outside (core, data structures, audio formats) stay instrumented, so that the parser
# fuzzers and the damaged-input tests see an overflow or overrun inside the framework that
# the project's guards let through; the other modules are left uninstrumented to keep the
# build short (the sanitizers' runtime still watches every allocation). The thread
# sanitizer build keeps them all instrumented: it must see the framework's own
# synchronisation.
set(KAVROL_SANITIZED_JUCE_MODULES "juce_core;juce_data_structures;juce_audio_formats"
    CACHE STRING "Framework modules kept instrumented in the address/undefined sanitizer build")

# The options of one module's sources.
function(kavrol_juce_module_options out module)
    set(options -g1)
    # GCC 12 takes the framework's listener-list iterators, which unlink themselves before
    # they go out of scope, for dangling pointers: dozens of false warnings per build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
        list(APPEND options -Wno-dangling-pointer)
    endif()
    if(KAVROL_SANITIZE AND NOT KAVROL_SANITIZE MATCHES "thread" AND NOT module IN_LIST KAVROL_SANITIZED_JUCE_MODULES)
        list(APPEND options -fno-sanitize=all)
    endif()
    set(${out} ${options} PARENT_SCOPE)
endfunction()

file(GLOB _kavrol_juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp")

foreach(_kavrol_source IN LISTS _kavrol_juce_module_sources)
    get_filename_component(_kavrol_module_dir "${_kavrol_source}" DIRECTORY)
    get_filename_component(_kavrol_module "${_kavrol_module_dir}" NAME)
    kavrol_juce_module_options(_kavrol_options "${_kavrol_module}")
    # A module source includes its headers itself, after settings of its own: the project's
    # precompiled headers are not for it.
    set_source_files_properties("${_kavrol_source}" PROPERTIES COMPILE_OPTIONS "${_kavrol_options}"
                                SKIP_PRECOMPILE_HEADERS ON)
endforeach()
