# Run by `cmake --install` (install(SCRIPT) in CMakeLists.txt): writes the
# files that name installed paths for the prefix of this install, which may
# differ from the one the build was configured with, and installs them.
# The caller sets velmoray_source_dir, velmoray_binary_dir and the
# velmoray_*dir folders (relative to the prefix, or absolute).

function(velmoray_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

velmoray_full_path(VELMORAY_BINDIR "${velmoray_bindir}")
velmoray_full_path(VELMORAY_DOCDIR "${velmoray_docdir}")
velmoray_full_path(VELMORAY_DATADIR "${velmoray_datadir}")

# The service unit, where systemd looks under the prefix.
configure_file("${velmoray_source_dir}/contrib/velmoray.service.in" "${velmoray_binary_dir}/velmoray.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${velmoray_binary_dir}/velmoray.service")

# The desktop entry goes with the tray program, when that was built.
if(EXISTS "${velmoray_binary_dir}/velmoray-desktop")
  file(READ "${velmoray_source_dir}/contrib/velmoray-desktop.desktop" entry)
  string(REPLACE "Exec=velmoray-desktop" "Exec=${VELMORAY_BINDIR}/velmoray-desktop" entry "${entry}")
  file(WRITE "${velmoray_binary_dir}/velmoray-desktop.desktop" "${entry}")
  file(INSTALL DESTINATION "${VELMORAY_DATADIR}/applications" TYPE FILE
       FILES "${velmoray_binary_dir}/velmoray-desktop.desktop")
endif()
