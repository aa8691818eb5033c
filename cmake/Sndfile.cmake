# Audio from outside is decoded through Debian's libsndfile (WAV, AIFF, FLAC, Ogg Vorbis,
# MP3 through mpg123).
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(KAVROL PUBLIC PkgConfig::SNDFILE)
