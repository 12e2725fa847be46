# Third-party libraries, all from Debian packages (scripts/deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
# libcrypto seals and opens the mesh's packets (src/crypto/aead.cpp); libsodium keeps the rest.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(B2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)

# Asio is compiled once (src/runtime/asio_impl.cpp); every user sees the same configuration.
# Its per-thread recycling cache keeps 16 freed blocks of each kind (coroutine frames, handlers,
# cancellation slots) instead of 2: a call nests more frames than that on one thread, and each miss
# was an allocation (about half of what an RPC call still allocated). The value sizes a per-thread
# array, so it must be one value in every file: it is set here for all of them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_SOURCE_LOCATION
                        BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Libraries every folder library may use.
set(QEL_THIRD_PARTY
  Boost::headers Boost::url nlohmann_json::nlohmann_json fmt::fmt CURL::libcurl
  PkgConfig::SODIUM PkgConfig::B2 PkgConfig::XXHASH PkgConfig::HIREDIS PkgConfig::ISAL Threads::Threads)
