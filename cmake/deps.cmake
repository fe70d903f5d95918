# Dependencies, all from Debian packages (scripts/setup installs them).
# Each becomes an imported target; libraries name these targets in DEPS.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
if(CORVEX_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp gmpxx)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

find_library(LEVELDB_LIB leveldb REQUIRED)
find_library(SNAPPY_LIB snappy REQUIRED)
add_library(corvex_dep_leveldb INTERFACE)
target_link_libraries(corvex_dep_leveldb INTERFACE ${LEVELDB_LIB} ${SNAPPY_LIB})

find_library(MINIUPNPC_LIB miniupnpc REQUIRED)
find_library(NATPMP_LIB natpmp REQUIRED)
add_library(corvex_dep_nat INTERFACE)
target_link_libraries(corvex_dep_nat INTERFACE ${MINIUPNPC_LIB} ${NATPMP_LIB})

# Short names for DEPS lists.
add_library(dep::secp256k1 ALIAS PkgConfig::SECP256K1)
add_library(dep::gmp ALIAS PkgConfig::GMP)
add_library(dep::uuid ALIAS PkgConfig::UUID)
add_library(dep::zip ALIAS PkgConfig::LIBZIP)
add_library(dep::leveldb ALIAS corvex_dep_leveldb)
add_library(dep::nat ALIAS corvex_dep_nat)
