# Embedded resources: the artwork drawn at build time by kavrol_artgen and the fonts that
# scripts/setup.sh fetches and converts. Both are compiled into the KavrolBinaryData library
# by JUCE's juceaide; each resource is named after its file ("001.png" -> "_001_png").

# The generator is the same program in every build (it is compiled without the build's
# sanitizers or optimisation), so a build may draw with one that another build has made
# (the test script's sanitizer builds use the one of build-tests): KAVROL_ARTGEN names it.
set(KAVROL_ARTGEN "" CACHE FILEPATH "A kavrol_artgen built by another build folder, to draw the artwork with (empty: build it here)")
if(KAVROL_ARTGEN AND EXISTS "${KAVROL_ARTGEN}")
    set(_kavrol_artgen "${KAVROL_ARTGEN}")
else()
    if(KAVROL_ARTGEN)
        message(STATUS "KAVROL_ARTGEN: ${KAVROL_ARTGEN} does not exist; kavrol_artgen is built here")
    endif()
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tools/artgen ${CMAKE_CURRENT_BINARY_DIR}/tools/artgen)
    set(_kavrol_artgen kavrol_artgen)
    # Where it lies, for other build folders.
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/artgen-path" CONTENT "$<TARGET_FILE:kavrol_artgen>\n")
endif()

# --- Fonts -------------------------------------------------------------------------------------
# The same default as scripts/fetch-fonts.sh.
if(DEFINED ENV{KAVROL_FONT_DIR} AND NOT "$ENV{KAVROL_FONT_DIR}" STREQUAL "")
    set(_kavrol_default_font_dir "$ENV{KAVROL_FONT_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_kavrol_default_font_dir "$ENV{XDG_CACHE_HOME}/kavrol-fonts")
else()
    set(_kavrol_default_font_dir "$ENV{HOME}/.cache/kavrol-fonts")
endif()
set(KAVROL_FONT_DIR "${_kavrol_default_font_dir}" CACHE PATH
    "Folder with the converted Monaspace Krypton fonts (filled by scripts/setup.sh)")
set(KAVROL_TITLE_FONT "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Bold.otf" CACHE FILEPATH
    "The title face (Debian package fonts-league-spartan)")
set(KAVROL_TITLE_FONT_COPYRIGHT "/usr/share/doc/fonts-league-spartan/copyright" CACHE FILEPATH
    "Copyright and licence of the title face")

# Source file -> name of the copy in the build (which gives the resource name).
set(_kavrol_fonts
    "${KAVROL_FONT_DIR}/monaspace-krypton-latin-400-normal.ttf|MonaspaceKryptonFrozenRegular.ttf"
    "${KAVROL_FONT_DIR}/monaspace-krypton-latin-700-normal.ttf|MonaspaceKryptonFrozenBold.ttf"
    "${KAVROL_FONT_DIR}/monaspace-krypton-latin-400-italic.ttf|MonaspaceKryptonFrozenItalic.ttf"
    "${KAVROL_TITLE_FONT}|TitleFont.ttf")
set(_kavrol_font_licences
    "${KAVROL_FONT_DIR}/LICENSE|MonaspaceKrypton-LICENSE.txt"
    "${KAVROL_TITLE_FONT_COPYRIGHT}|LeagueSpartan-copyright.txt")

set(KAVROL_BUILD_FONT_DIR "${CMAKE_CURRENT_BINARY_DIR}/fonts")
set(_kavrol_font_files)
foreach(_entry IN LISTS _kavrol_fonts _kavrol_font_licences)
    string(REPLACE "|" ";" _pair "${_entry}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    if(NOT EXISTS "${_from}")
        message(FATAL_ERROR "Font file missing: ${_from}\n"
            "Run scripts/setup.sh to install and convert the fonts, or point KAVROL_FONT_DIR "
            "(and KAVROL_TITLE_FONT) at them.")
    endif()
    # configure_file copies again whenever the source changes.
    configure_file("${_from}" "${KAVROL_BUILD_FONT_DIR}/${_to}" COPYONLY)
    if(_to MATCHES "\\.ttf$")
        list(APPEND _kavrol_font_files "${KAVROL_BUILD_FONT_DIR}/${_to}")
    endif()
endforeach()

# --- Artwork -----------------------------------------------------------------------------------
set(KAVROL_ART_DIR "${CMAKE_CURRENT_BINARY_DIR}/art")
set(_kavrol_art_files
    "${KAVROL_ART_DIR}/knob_default.png"
    "${KAVROL_ART_DIR}/knob_bipolar.png"
    "${KAVROL_ART_DIR}/EurorackButton_Black.png")
foreach(_n RANGE 1 128)
    string(LENGTH "${_n}" _len)
    if(_len EQUAL 1)
        set(_n "00${_n}")
    elseif(_len EQUAL 2)
        set(_n "0${_n}")
    endif()
    list(APPEND _kavrol_art_files "${KAVROL_ART_DIR}/${_n}.png")
endforeach()

add_custom_command(OUTPUT ${_kavrol_art_files}
    COMMAND ${_kavrol_artgen} "${KAVROL_ART_DIR}"
    DEPENDS ${_kavrol_artgen}
    COMMENT "Drawing the knob and button artwork"
    VERBATIM)

# --- Binary data -------------------------------------------------------------------------------
# The same generator as juce_add_binary_data (juceaide binarydata), but run as a build step
# that depends on its inputs: juce_add_binary_data wants every input to exist when CMake
# configures, and the artwork only exists once kavrol_artgen has run.
set(_kavrol_resources ${_kavrol_font_files} ${_kavrol_art_files})
list(LENGTH _kavrol_resources _kavrol_resource_count)
set(_kavrol_binary_folder "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_KavrolBinaryData/JuceLibraryCode")
file(MAKE_DIRECTORY "${_kavrol_binary_folder}")
set(_kavrol_binary_sources)
foreach(_i RANGE 1 ${_kavrol_resource_count})
    list(APPEND _kavrol_binary_sources "${_kavrol_binary_folder}/BinaryData${_i}.cpp")
endforeach()
list(APPEND _kavrol_binary_sources "${_kavrol_binary_folder}/BinaryData.h")
string(REPLACE ";" "\n" _kavrol_input_list "${_kavrol_resources}\n")
# Written only when the list changes: a new time stamp alone would embed every resource
# again and recompile all the generated sources at each configure.
set(_kavrol_input_list_file "${_kavrol_binary_folder}/input_file_list")
set(_kavrol_old_input_list "")
if(EXISTS "${_kavrol_input_list_file}")
    file(READ "${_kavrol_input_list_file}" _kavrol_old_input_list)
endif()
if(NOT _kavrol_old_input_list STREQUAL _kavrol_input_list)
    file(WRITE "${_kavrol_input_list_file}" "${_kavrol_input_list}")
endif()

add_custom_command(OUTPUT ${_kavrol_binary_sources}
    COMMAND juce::juceaide binarydata BinaryData BinaryData.h "${_kavrol_binary_folder}"
            "${_kavrol_binary_folder}/input_file_list"
    # juceaide leaves files whose content did not change untouched; marking them as new
    # keeps the step from running again at every build.
    COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${_kavrol_binary_sources}
    DEPENDS ${_kavrol_resources} "${_kavrol_binary_folder}/input_file_list"
    COMMENT "Embedding fonts and artwork"
    VERBATIM)

add_library(KavrolBinaryData STATIC ${_kavrol_binary_sources})
target_include_directories(KavrolBinaryData INTERFACE "${_kavrol_binary_folder}")
target_compile_definitions(KavrolBinaryData INTERFACE JUCE_TARGET_HAS_BINARY_DATA=1)
target_compile_features(KavrolBinaryData PRIVATE cxx_std_17)
set_target_properties(KavrolBinaryData PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KAVROL PRIVATE KavrolBinaryData)
