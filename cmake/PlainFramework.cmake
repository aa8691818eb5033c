# The framework modules that the address/undefined sanitizer build compiles without
# instrumentation (all but KAVROL_SANITIZED_JUCE_MODULES, see JuceModuleFlags.cmake) are
# compiled into a library of their own, KavrolPlainFramework, which KAVROL links. Such a
# build can then link the library that a plain build of the same checkout has made instead
# of compiling the modules again (they are the same sources with the same definitions,
# uninstrumented in both): KAVROL_PLAIN_FRAMEWORK names it. The test script's build-asan
# links build-tests' one; a plain build folder writes its path into "plain-framework-path".
set(KAVROL_PLAIN_FRAMEWORK "" CACHE FILEPATH
    "A plain build's KavrolPlainFramework library, for an address sanitizer build to link (empty: compile it here)")

# The module sources that KAVROL compiles: those of the framework targets it links,
# followed through their own links.
function(_kavrol_linked_module_sources out)
    set(queue ${ARGN})
    set(seen)
    set(sources)
    while(queue)
        list(POP_FRONT queue item)
        if(NOT TARGET "${item}")
            continue()
        endif()
        get_target_property(aliased "${item}" ALIASED_TARGET)
        if(aliased)
            set(item "${aliased}")
        endif()
        if(item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${item}")
        get_target_property(type "${item}" TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            continue()
        endif()
        get_target_property(item_sources "${item}" INTERFACE_SOURCES)
        foreach(source IN LISTS item_sources)
            if(source MATCHES "/juce_[^/]+\\.cpp$")
                list(APPEND sources "${source}")
            endif()
        endforeach()
        get_target_property(links "${item}" INTERFACE_LINK_LIBRARIES)
        if(links)
            list(APPEND queue ${links})
        endif()
    endwhile()
    list(REMOVE_DUPLICATES sources)
    set(${out} ${sources} PARENT_SCOPE)
endfunction()

get_target_property(_kavrol_links KAVROL LINK_LIBRARIES)
_kavrol_linked_module_sources(_kavrol_module_sources ${_kavrol_links})
set(KAVROL_PLAIN_FRAMEWORK_SOURCES)
foreach(_kavrol_source IN LISTS _kavrol_module_sources)
    get_filename_component(_kavrol_module_dir "${_kavrol_source}" DIRECTORY)
    get_filename_component(_kavrol_module "${_kavrol_module_dir}" NAME)
    if(NOT _kavrol_module IN_LIST KAVROL_SANITIZED_JUCE_MODULES)
        list(APPEND KAVROL_PLAIN_FRAMEWORK_SOURCES "${_kavrol_source}")
    endif()
endforeach()

# KAVROL itself compiles the rest of the framework's modules and the project's sources.
set_source_files_properties(${KAVROL_PLAIN_FRAMEWORK_SOURCES} PROPERTIES HEADER_FILE_ONLY ON)

if(KAVROL_PLAIN_FRAMEWORK AND KAVROL_SANITIZE MATCHES "address" AND NOT KAVROL_SANITIZE MATCHES "thread"
   AND EXISTS "${KAVROL_PLAIN_FRAMEWORK}")
    add_library(KavrolPlainFramework STATIC IMPORTED)
    set_target_properties(KavrolPlainFramework PROPERTIES IMPORTED_LOCATION "${KAVROL_PLAIN_FRAMEWORK}")
else()
    if(KAVROL_PLAIN_FRAMEWORK)
        message(STATUS "KAVROL_PLAIN_FRAMEWORK is not used (it is for an address sanitizer build, and must exist): "
                       "the modules are compiled here")
    endif()
    # Its own folder: there the module sources are not marked as headers.
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/framework ${CMAKE_BINARY_DIR}/framework)
    if(NOT KAVROL_SANITIZE)
        file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/plain-framework-path"
             CONTENT "$<TARGET_FILE:KavrolPlainFramework>\n")
    endif()
endif()

# Each of the two libraries uses the other's modules: the linker goes through both until
# every symbol is found.
target_link_libraries(KAVROL PRIVATE KavrolPlainFramework)
set_property(TARGET KavrolPlainFramework APPEND PROPERTY INTERFACE_LINK_LIBRARIES KAVROL)
set_property(TARGET KAVROL PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
