# Installation: the programs, their manual pages, the table, the examples,
# the spool directory and the files that schedule a daily run.  Every destination
# goes through cmake --install, so DESTDIR and the prefix are honoured.
#
# The program reads /etc/oberlagtab and /var/spool/oberlag whatever the
# prefix, and cron reads only /etc/cron.d, so those stay absolute.

set(OBERLAG_SYSCONFDIR "/etc" CACHE PATH "Directory of the table and the cron.d entry")
set(OBERLAG_SPOOLDIR "/var/spool/oberlag" CACHE PATH "Spool directory created by the install")
set(OBERLAG_RECORDDIR "/var/lib/oberlag" CACHE PATH
  "Directory of the run records that the installed units pass with -r")
set(OBERLAG_TEXTFILE_DIR "/var/lib/prometheus/node-exporter" CACHE PATH
  "Directory of node_exporter's textfile collector, where the metrics unit puts its file")
set(OBERLAG_SYSTEMD_UNITDIR "" CACHE PATH
  "Directory of the systemd units; empty: /lib/systemd/system for the prefix /usr, else PREFIX/lib/systemd/system")
set(OBERLAG_SYSTEMD_USERUNITDIR "" CACHE PATH
  "Directory of the systemd user units; empty: PREFIX/lib/systemd/user")

# The scheduler is the administrator's; oberlag-status is every user's, for
# --user and for a monitoring agent, so it is on an ordinary PATH.
install(TARGETS oberlag RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS oberlag-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed reproducibly (-n: no name or time stamp inside).
find_program(OBERLAG_GZIP gzip REQUIRED)
set(oberlag_man_gz "")
foreach(page oberlag.8 oberlag-status.8 oberlagtab.5)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  set(out "${CMAKE_BINARY_DIR}/man/${page}.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND ${OBERLAG_GZIP} -9n -c "${CMAKE_SOURCE_DIR}/man/${page}" > "${out}"
    DEPENDS "${CMAKE_SOURCE_DIR}/man/${page}"
    COMMENT "Compressing ${page}"
    VERBATIM)
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
  list(APPEND oberlag_man_gz "${out}")
endforeach()
add_custom_target(oberlag_manpages ALL DEPENDS ${oberlag_man_gz})

# The units and the cron entry name the installed program, so they are
# made at install time, when the prefix given to cmake --install is known.
install(CODE "
  set(OBERLAG_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/oberlag\")
  set(OBERLAG_INSTALLED_STATUS \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/oberlag-status\")
  set(OBERLAG_RECORDDIR \"${OBERLAG_RECORDDIR}\")
  set(OBERLAG_TEXTFILE_DIR \"${OBERLAG_TEXTFILE_DIR}\")
  set(unitdir \"${OBERLAG_SYSTEMD_UNITDIR}\")
  if(NOT unitdir)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      # Debian 12 keeps the system's units in /lib, where dh_installsystemd looks.
      set(unitdir \"/lib/systemd/system\")
    else()
      # systemd also reads /usr/local/lib/systemd/system and the like.
      set(unitdir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
  endif()
  # A user's service manager reads /usr/lib/systemd/user, and
  # /usr/local/lib/systemd/user and the like, on every system.
  set(userunitdir \"${OBERLAG_SYSTEMD_USERUNITDIR}\")
  if(NOT userunitdir)
    set(userunitdir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  endif()
  foreach(unit oberlag.service oberlag.timer oberlag-metrics.service oberlag-metrics.timer
          oberlag.cron user/oberlag.service user/oberlag.timer)
    configure_file(\"${CMAKE_SOURCE_DIR}/dist/\${unit}.in\" \"${CMAKE_BINARY_DIR}/dist/\${unit}\" @ONLY)
  endforeach()
  file(INSTALL \"${CMAKE_BINARY_DIR}/dist/oberlag.service\" \"${CMAKE_BINARY_DIR}/dist/oberlag.timer\"
       \"${CMAKE_BINARY_DIR}/dist/oberlag-metrics.service\"
       \"${CMAKE_BINARY_DIR}/dist/oberlag-metrics.timer\"
       DESTINATION \"\${unitdir}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/dist/user/oberlag.service\"
       \"${CMAKE_BINARY_DIR}/dist/user/oberlag.timer\"
       DESTINATION \"\${userunitdir}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/dist/oberlag.cron\"
       DESTINATION \"${OBERLAG_SYSCONFDIR}/cron.d\" RENAME oberlag)
")

# The user of oberlag-metrics.service.  systemd-sysusers reads
# /usr/lib/sysusers.d and /usr/local/lib/sysusers.d; the Debian package
# runs it at install.
install(FILES "${CMAKE_SOURCE_DIR}/dist/oberlag.sysusers" DESTINATION lib/sysusers.d
        RENAME oberlag.conf)

# The shipped table, whose jobs are all commented out, becomes the table
# only where there is none: an administrator's table is never overwritten
# by a reinstall.  The Debian package leaves that to its postinst
# (OBERLAG_INSTALL_TABLE=OFF), so that the table is no conffile, which
# would ask at a noninteractive upgrade what to do with the
# administrator's changes whenever the shipped text changed; the
# postinst copies it from the data directory, where it stays.
option(OBERLAG_INSTALL_TABLE "Install the shipped table as /etc/oberlagtab where there is none" ON)
install(FILES "${CMAKE_SOURCE_DIR}/dist/oberlagtab" DESTINATION "${CMAKE_INSTALL_DATADIR}/oberlag")
if(OBERLAG_INSTALL_TABLE)
  install(CODE "
    set(table \"\$ENV{DESTDIR}${OBERLAG_SYSCONFDIR}/oberlagtab\")
    if(EXISTS \"\${table}\")
      message(STATUS \"Keeping: \${table}\")
    else()
      # file(INSTALL) puts DESTDIR in front of the destination itself.
      file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/oberlagtab\"
           DESTINATION \"${OBERLAG_SYSCONFDIR}\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  ")
endif()

# The program needs its spool directory and does not create it; the
# installed units keep run records in the records directory, readable by
# anyone (a monitoring agent, say).
foreach(dir ${OBERLAG_SPOOLDIR} ${OBERLAG_RECORDDIR})
  install(CODE "
    set(dir \"\$ENV{DESTDIR}${dir}\")
    message(STATUS \"Creating: \${dir}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(CHMOD \"\${dir}\" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  ")
endforeach()

# The bash completion of both programs, where bash-completion looks for a
# command's: one file, under each command's name.
set(completiondir "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
install(FILES "${CMAKE_SOURCE_DIR}/dist/oberlag.bash-completion" DESTINATION "${completiondir}"
        RENAME oberlag-status)
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${completiondir}\")
  message(STATUS \"Linking: \${dir}/oberlag\")
  file(CREATE_LINK oberlag-status \"\${dir}/oberlag\" SYMBOLIC)
")

# Examples to copy from: a table of working jobs (the one make demo
# runs), the NRPE command of oberlag-status --check, and the alert rules
# for Prometheus with what they expect of the metrics.
install(FILES "${CMAKE_SOURCE_DIR}/examples/oberlagtab" "${CMAKE_SOURCE_DIR}/examples/nrpe.cfg"
        "${CMAKE_SOURCE_DIR}/monitoring/oberlag.rules.yml"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
