# The framework's module sources are the largest compile units of every build, and nothing
# here debugs or checks inside them: they get line tables only, and the address/undefined
# sanitizer build leaves them uninstrumented (the sanitizers' runtime still watches every
# allocation, and the project's own code stays fully instrumented). The thread sanitizer
# build keeps them instrumented: it must see the framework's own synchronisation.
file(GLOB _kavrol_juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp")
set(_kavrol_juce_module_options -g1)
if(KAVROL_SANITIZE AND NOT KAVROL_SANITIZE MATCHES "thread")
    list(APPEND _kavrol_juce_module_options -fno-sanitize=all)
endif()
set_source_files_properties(${_kavrol_juce_module_sources} PROPERTIES COMPILE_OPTIONS "${_kavrol_juce_module_options}")
