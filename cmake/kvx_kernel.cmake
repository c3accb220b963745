# Kernel modules: the Debian 12 kernel they are built for, its headers, and the kernel image the
# VM tests boot. Included by every folder that builds a module; the search runs once.
#
# The modules are built by kbuild against the headers of linux-headers-amd64 (the ABI that
# meta-package names). The VM tests boot that very kernel: its image is /boot/vmlinuz-<ABI>-amd64
# when the package is installed, else it is taken out of linux-image-<ABI>-amd64, fetched with
# `apt-get download` into a cache (the package itself is not installed: it would change what
# the machine boots). A missing or mismatched package is a configure error that names it.
include_guard(GLOBAL)

option(KVX_KERNEL_MODULES
  "Build the kernel modules and their VM tests (needs linux-headers-amd64, qemu-system-x86, busybox-static)" ON)
set(KVX_KERNEL_IMAGE_CACHE "${CMAKE_BINARY_DIR}/kernel-image" CACHE PATH
  "Where the kernel image for the VM tests is kept")

function(kvx_kernel_fail what)
  message(FATAL_ERROR "kernel modules: ${what}\n"
    "scripts/test installs the packages; configure with -DKVX_KERNEL_MODULES=OFF to build "
    "without the kernel modules and their VM tests.")
endfunction()

function(kvx_kernel_find)
  execute_process(COMMAND dpkg-query -W -f=\${Status}|\${Depends} linux-headers-amd64
    OUTPUT_VARIABLE query RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT query MATCHES "^install ok installed\\|")
    kvx_kernel_fail("the Debian package linux-headers-amd64 is not installed")
  endif()
  if(NOT query MATCHES "linux-headers-([0-9.]+-[0-9]+)-amd64 \\(= ([^)]+)\\)")
    kvx_kernel_fail("linux-headers-amd64 names no kernel headers package (${query})")
  endif()
  set(abi ${CMAKE_MATCH_1})
  set(version ${CMAKE_MATCH_2})
  set(headers /usr/src/linux-headers-${abi}-amd64)
  if(NOT EXISTS ${headers}/Makefile OR NOT EXISTS ${headers}/Module.symvers)
    kvx_kernel_fail("no kernel headers in ${headers} (package linux-headers-${abi}-amd64)")
  endif()

  set(KVX_KERNEL_ABI ${abi} CACHE INTERNAL "")
  set(KVX_KERNEL_HEADERS ${headers} CACHE INTERNAL "")
  if(NOT KVX_TESTS)
    message(STATUS "kernel modules: ${abi}-amd64, headers ${headers}")
    return()  # the rest serves the VM tests
  endif()

  find_program(KVX_QEMU qemu-system-x86_64)
  if(NOT KVX_QEMU)
    kvx_kernel_fail("qemu-system-x86_64 not found (Debian package qemu-system-x86)")
  endif()
  # busybox-static: the VM has no shared libraries.
  execute_process(COMMAND dpkg-query -L busybox-static OUTPUT_VARIABLE files ERROR_QUIET)
  if(NOT files MATCHES "(^|\n)(/usr)?/bin/busybox(\n|$)")
    kvx_kernel_fail("the Debian package busybox-static is not installed")
  endif()
  set(busybox ${CMAKE_MATCH_2}/bin/busybox)

  set(image /boot/vmlinuz-${abi}-amd64)
  if(NOT EXISTS ${image})
    set(image ${KVX_KERNEL_IMAGE_CACHE}/vmlinuz-${abi}-amd64)
  endif()
  if(NOT EXISTS ${image})
    set(package linux-image-${abi}-amd64)
    file(MAKE_DIRECTORY ${KVX_KERNEL_IMAGE_CACHE})
    file(GLOB stale ${KVX_KERNEL_IMAGE_CACHE}/*.deb)
    if(stale)
      file(REMOVE ${stale})
    endif()
    message(STATUS "kernel modules: fetching ${package} ${version} for the VM tests")
    execute_process(COMMAND apt-get download -q ${package}=${version}
      WORKING_DIRECTORY ${KVX_KERNEL_IMAGE_CACHE} RESULT_VARIABLE rc OUTPUT_QUIET
      ERROR_VARIABLE apt_errors)
    file(GLOB deb ${KVX_KERNEL_IMAGE_CACHE}/${package}_*.deb)
    if(NOT rc EQUAL 0 OR NOT deb)
      message(STATUS "${apt_errors}")
      kvx_kernel_fail("could not fetch the Debian package ${package} (version ${version}, to match linux-headers-amd64)")
    endif()
    execute_process(COMMAND dpkg-deb --fsys-tarfile ${deb}
      COMMAND tar -xO ./boot/vmlinuz-${abi}-amd64
      OUTPUT_FILE ${image}.part RESULT_VARIABLE rc ERROR_QUIET)
    file(REMOVE ${deb})
    file(SIZE ${image}.part size)
    if(NOT rc EQUAL 0 OR size EQUAL 0)
      file(REMOVE ${image}.part)
      kvx_kernel_fail("the package ${package} holds no boot/vmlinuz-${abi}-amd64")
    endif()
    file(RENAME ${image}.part ${image})
  endif()

  set(KVX_KERNEL_IMAGE ${image} CACHE INTERNAL "")
  set(KVX_BUSYBOX ${busybox} CACHE INTERNAL "")
  message(STATUS "kernel modules: ${abi}-amd64, headers ${headers}, image ${image}")
endfunction()

if(KVX_KERNEL_MODULES)
  kvx_kernel_find()
endif()

# kvx_kbuild(<target> MODULES <names...> SOURCES <files...> [MAKE_ARGS <args...>]
#            [DEPENDS <files...>])
#
# Copies the sources (a Kbuild file among them) into <binary dir>/kbuild and builds the named
# modules there with the kernel's own makefiles; <binary dir>/kbuild/<name>.ko is the result.
function(kvx_kbuild target)
  cmake_parse_arguments(K "" "" "MODULES;SOURCES;MAKE_ARGS;DEPENDS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/kbuild)
  set(outputs ${dir}/Module.symvers)
  foreach(module IN LISTS K_MODULES)
    list(APPEND outputs ${dir}/${module}.ko)
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${K_SOURCES} ${dir}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS make -s -C ${KVX_KERNEL_HEADERS} M=${dir} ${K_MAKE_ARGS} modules
    DEPENDS ${K_SOURCES} ${K_DEPENDS}
    COMMENT "kbuild: ${K_MODULES} for ${KVX_KERNEL_ABI}-amd64"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
