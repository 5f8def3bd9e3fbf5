# Install layout: programs in bin/, the control libraries in lib/ (the programs' RPATH is $ORIGIN/../lib),
# data, examples and schemas in share/korvel/, service units, menu entries and icons where desktops and
# systemd look. Included last from the top-level CMakeLists.txt, once every target exists.

set(KORVEL_INSTALL_DATADIR share/korvel)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

# The two servers.
foreach(program roomhost voice)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION bin)
    endif()
endforeach()

# The control libraries. A module library lands in lib/ too, beside the shared one.
foreach(control Korvel_Palcast palcast)
    if(TARGET ${control})
        install(TARGETS ${control} LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
    endif()
endforeach()

# Every program the hosts/ and tools/ folders build, whatever their names, with their subfolders.
function(_korvel_install_programs_under dir)
    if(NOT EXISTS ${dir}/CMakeLists.txt)
        return()
    endif()
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${_targets})
        get_target_property(_type ${t} TYPE)
        if(_type STREQUAL "EXECUTABLE" AND NOT t MATCHES "^(tst_|bench_)")
            install(TARGETS ${t} RUNTIME DESTINATION bin)
        endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${_subdirs})
        _korvel_install_programs_under(${sub})
    endforeach()
endfunction()
_korvel_install_programs_under(${PROJECT_SOURCE_DIR}/hosts)
_korvel_install_programs_under(${PROJECT_SOURCE_DIR}/tools)

# Helpers that prepare a program folder from the examples and open a console on a folder of the user's.
install(PROGRAMS ${_pkg}/bin/korvel-setup-folder ${_pkg}/bin/korvel-console ${_pkg}/bin/korvel-client
        DESTINATION bin)

# The pristine sample web root and the SQL texts the databases are made from.
set(_web_excludes PATTERN "CMakeLists.txt" EXCLUDE PATTERN "README*" EXCLUDE PATTERN ".*" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/webroot/ DESTINATION ${KORVEL_INSTALL_DATADIR}/Web ${_web_excludes})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sql/ DESTINATION ${KORVEL_INSTALL_DATADIR}/sql
        FILES_MATCHING PATTERN "*.sql")

# Example program folders, each complete, to be copied as a whole (korvel-setup-folder does that).
set(_examples ${KORVEL_INSTALL_DATADIR}/examples)
install(FILES ${_pkg}/examples/roomhost/config.ini DESTINATION ${_examples}/roomhost)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/webroot/ DESTINATION ${_examples}/roomhost/Web ${_web_excludes})
if(TARGET korvel_catalogue_sample)
    install(FILES ${CMAKE_BINARY_DIR}/share/catalogue/Web.mdb DESTINATION ${_examples}/roomhost/DataBase)
endif()
# Without config.ini voice opens voice.db of its folder, so the example folder needs no absolute path.
# A service seeded from it must not carry the demo users and their known passwords: rooms only.
find_program(KORVEL_INSTALL_SQLITE3 sqlite3)
set(_sql_mgmt ${PROJECT_SOURCE_DIR}/sql/management)
if(KORVEL_INSTALL_SQLITE3 AND EXISTS ${_sql_mgmt}/schema.sqlite.sql AND EXISTS ${_sql_mgmt}/sample.sql)
    set(_example_db ${CMAKE_BINARY_DIR}/share/korvel-examples/voice/voice.db)
    add_custom_command(OUTPUT ${_example_db}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/korvel-examples/voice
        COMMAND ${CMAKE_COMMAND} -E rm -f ${_example_db}.tmp
        COMMAND ${KORVEL_INSTALL_SQLITE3} -bail ${_example_db}.tmp ".read ${_sql_mgmt}/schema.sqlite.sql"
                ".read ${_sql_mgmt}/sample.sql" "delete from user_info;" "delete from active;"
                "delete from cmd;" "vacuum;"
        COMMAND ${CMAKE_COMMAND} -E rename ${_example_db}.tmp ${_example_db}
        DEPENDS ${_sql_mgmt}/schema.sqlite.sql ${_sql_mgmt}/sample.sql
        COMMENT "Building the example management database (sample rooms, no users)"
        VERBATIM)
    add_custom_target(korvel_example_voice_db ALL DEPENDS ${_example_db})
    install(FILES ${_example_db} DESTINATION ${_examples}/voice)
endif()
install(DIRECTORY ${_pkg}/examples/voice-config/ DESTINATION ${_examples}/voice-config)

install(FILES ${PROJECT_SOURCE_DIR}/docs/operators.md DESTINATION share/doc/korvel OPTIONAL)

# Service units and menu entries name programs by absolute path, so @BINDIR@ and @DATADIR@ are filled in at
# install time: `cmake --install --prefix P` then gets units for P, and DESTDIR packaging keeps the prefix.
set(_units ${_pkg}/systemd/korvel-roomhost.service ${_pkg}/systemd/korvel-voice.service)
file(GLOB _desktop_entries ${_pkg}/desktop/*.desktop)
file(GLOB _icons_svg ${_pkg}/icons/*.svg)
file(GLOB _icons_png ${_pkg}/icons/48x48/*.png)
install(CODE "
set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
string(MD5 _key \"\$ENV{DESTDIR}\${_prefix}\")
set(_stage \"${CMAKE_BINARY_DIR}/korvel-install-stage/\${_key}\")
file(REMOVE_RECURSE \"\${_stage}\")
foreach(_in ${_units} ${_desktop_entries})
    file(READ \"\${_in}\" _text)
    string(REPLACE \"@BINDIR@\" \"\${_prefix}/bin\" _text \"\${_text}\")
    string(REPLACE \"@DOCDIR@\" \"\${_prefix}/share/doc/korvel\" _text \"\${_text}\")
    string(REPLACE \"@DATADIR@\" \"\${_prefix}/${KORVEL_INSTALL_DATADIR}\" _text \"\${_text}\")
    get_filename_component(_name \"\${_in}\" NAME)
    get_filename_component(_kind \"\${_in}\" LAST_EXT)
    file(WRITE \"\${_stage}/\${_kind}/\${_name}\" \"\${_text}\")
endforeach()
file(GLOB _out_units \"\${_stage}/.service/*\")
file(GLOB _out_desktop \"\${_stage}/.desktop/*\")
file(INSTALL \${_out_units} DESTINATION \"\${_prefix}/lib/systemd/system\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL \${_out_desktop} DESTINATION \"\${_prefix}/share/applications\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE \"\${_stage}\")
")
install(FILES ${_icons_svg} DESTINATION share/icons/hicolor/scalable/apps)
if(_icons_png)
    install(FILES ${_icons_png} DESTINATION share/icons/hicolor/48x48/apps)
endif()
