# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain
# (crossbuild-essential-arm64) and the target's libraries installed through multiarch
# (libsodium-dev:arm64, libssl-dev:arm64: headers in /usr/include, libraries and .pc files
# in /usr/lib/aarch64-linux-gnu). Test programs run under qemu-user; /lib/ld-linux-aarch64.so.1
# from libc6:arm64 lets them load the target's shared libraries without a sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Only the target's libraries: the build host's live in /usr/lib/x86_64-linux-gnu, which
# find_library would otherwise take for a match.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CPack names the package's architecture after the target, and dpkg-shlibdeps looks the
# libraries up among the target's packages.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
