# The floors of src/, one static library each, built upwards: core; codecs;
# os and net on core; the subsystems on those four; the application and the
# shell (quorin_lib) on top. A floor is compiled with the include roots of
# its own folders and of the floors it links (target_link_libraries), and no
# others: an include that reaches a floor it may not use finds no file and
# fails the build. tools/check_floors.sh names such includes one by one and
# also keeps app/ off platform/, which share the top library.

# An include root per folder: FLOOR_ROOTS/<folder>/<folder> is src/<folder>,
# so "<folder>/x.hpp" is found there and nothing beside it.
set(FLOOR_ROOTS ${CMAKE_BINARY_DIR}/floor_roots)

# What outside libraries every floor may use; libcurl is net/'s alone.
set(QUORIN_OUTSIDE_LIBS
  SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json ICU::uc ICU::i18n
  pugixml::pugixml ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto Boost::boost PkgConfig::BROTLI PkgConfig::PORTAUDIO
  PkgConfig::ALSA PkgConfig::SODIUM Threads::Threads)

# quorin_floor(<target> <folder>...): a static library of the folders' sources.
function(quorin_floor target)
  set(sources)
  foreach(folder ${ARGN})
    file(MAKE_DIRECTORY ${FLOOR_ROOTS}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${FLOOR_ROOTS}/${folder}/${folder} SYMBOLIC)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${target} STATIC ${sources})
  foreach(folder ${ARGN})
    target_include_directories(${target} PUBLIC ${FLOOR_ROOTS}/${folder})
  endforeach()
  # The same on every floor: the network library's string views and Asio's
  # interface must agree between the units that share its types.
  target_compile_definitions(${target} PUBLIC
    QUORIN_VERSION="${PROJECT_VERSION}"
    BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
  target_link_libraries(${target} PUBLIC ${QUORIN_OUTSIDE_LIBS})
endfunction()

quorin_floor(quorin_core core)
quorin_floor(quorin_codecs codecs)
quorin_floor(quorin_os os)
target_link_libraries(quorin_os PUBLIC quorin_core)
# The front end's files, made by the build, are served through os/.
target_sources(quorin_os PRIVATE ${CMAKE_BINARY_DIR}/embedded_files.cpp)
quorin_floor(quorin_net net)
target_link_libraries(quorin_net PUBLIC quorin_core PRIVATE CURL::libcurl)
set(QUORIN_SUBSYSTEMS logbook receiver audio rig websdr spots services sats site remote)
quorin_floor(quorin_subsystems ${QUORIN_SUBSYSTEMS})
target_link_libraries(quorin_subsystems PUBLIC quorin_core quorin_codecs quorin_os quorin_net)

# The build check: a unit of each floor that includes a header of a floor it
# may not use fails to compile, and one that includes a header it may use
# compiles (tests/scripts/floors_build_test.sh). The include roots each floor
# is compiled with are written out for it.
foreach(floor core codecs os net subsystems)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/floor_roots/${floor}.includes
    CONTENT "$<JOIN:$<TARGET_PROPERTY:quorin_${floor},INCLUDE_DIRECTORIES>,\n>\n")
endforeach()
