# Cross build for the 32-bit ARM boards (arm-linux-gnueabihf) with Debian's
# cross toolchain; the test programs run under qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# The programs are compiled and linked against the cross toolchain's C
# library, and run on Debian's armhf run-time packages (multiarch: libc6,
# libstdc++6, libcurl4 for armhf in /lib/arm-linux-gnueabihf and
# /usr/lib/arm-linux-gnueabihf). The loader and the C library must come from
# one package: the cross toolchain's loader with the multiarch C library that
# libcurl brings crashes in fork. So qemu's library root (-L) is the root
# those packages install into.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# 64-bit file offsets and inode numbers: without them readdir and stat fail
# with EOVERFLOW on file systems that hand out 64-bit values (XFS, NFS, and
# every file system when a 64-bit kernel runs the program under qemu).
set(CMAKE_C_FLAGS_INIT -D_FILE_OFFSET_BITS=64)
set(CMAKE_CXX_FLAGS_INIT -D_FILE_OFFSET_BITS=64)

set(KDL_ARMHF_RUNTIME_ROOT / CACHE PATH
    "Root that qemu-arm takes the armhf loader and libraries from (its -L)")

# Programs (flex, bison, qemu) are the host's; libraries, headers and
# packages are the target's, found in the multiarch folders of /usr.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (used by FindCURL) reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs every test program under qemu-arm. The programs the tests start
# run under qemu-arm too, through the kernel's binfmt_misc registration that
# setup.sh makes (cmake/armhf-binfmt.sh).
# The static build: no host loader between the kernel and qemu that would
# read the LD_PRELOAD meant for the ARM program.
find_program(KDL_QEMU_ARM NAMES qemu-arm-static qemu-arm NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KDL_QEMU_ARM} -L ${KDL_ARMHF_RUNTIME_ROOT})
