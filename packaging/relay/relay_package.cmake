# The relay operators' Debian package, corvessa-relay_<version>_amd64.deb,
# made by CPack's DEB generator: the relay, its systemd unit, its settings in
# /etc/default, the rotation of its log file, the unit's helper, and alert
# rules and a dashboard for the operator's monitoring.
# scripts/package-relay.sh configures a release build with
# CORVESSA_RELAY_PACKAGE and runs cpack.
set(relay_packaging ${PROJECT_SOURCE_DIR}/packaging/relay)

install(TARGETS corvessa-relay RUNTIME DESTINATION bin)
install(PROGRAMS ${relay_packaging}/relay-service DESTINATION libexec/corvessa-relay)
install(FILES ${relay_packaging}/corvessa-relay.service DESTINATION /lib/systemd/system)
install(FILES ${relay_packaging}/corvessa-relay.default DESTINATION /etc/default RENAME corvessa-relay)
# Rotation of the relay's --log file; the unit's reload has it reopen the file.
install(FILES ${relay_packaging}/corvessa-relay.logrotate DESTINATION /etc/logrotate.d RENAME corvessa-relay)
install(FILES ${PROJECT_SOURCE_DIR}/src/relay_server/README.md DESTINATION share/doc/corvessa-relay)
# For the operator's Prometheus and Grafana (README, "Relay operators").
install(FILES ${relay_packaging}/monitoring/corvessa-relay.alerts.yml
              ${relay_packaging}/monitoring/corvessa-relay.dashboard.json
        DESTINATION share/corvessa-relay/monitoring)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvessa-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Corvessa relay operators <relay@corvessa.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server for Corvessa, Tessaryn's LAN games over the internet")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Rooms of corvessa-launcher players over one WebSocket each (ws, or wss with a\n\
certificate): every datagram a player's game sends on its LAN goes to the\n\
other players of the room. Runs as a hardened systemd service with a user of\n\
its own; its settings are in /etc/default/corvessa-relay.")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the binary links (libc, libstdc++, OpenSSL), found by
# dpkg-shlibdeps, plus what the unit and its helper run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, coreutils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${relay_packaging}/debian/conffiles
    ${relay_packaging}/debian/postinst
    ${relay_packaging}/debian/prerm
    ${relay_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# One package of one component, built from an already-built relay: the
# script builds the corvessa-relay target alone, and installing must not
# build everything else of the configuration first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
