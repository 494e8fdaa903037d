# MD5 and HMAC-MD5 of the digest library against OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(accounts_bench ${CMAKE_CURRENT_LIST_DIR}/accounts_bench.cc)
target_link_libraries(accounts_bench PRIVATE md5-digest OpenSSL::Crypto benchmark::benchmark)
