# Run by ctest after the discovered transport_peer_tests are added: they carry both labels.
if(transport_peer_tests_TESTS)
  set_tests_properties(${transport_peer_tests_TESTS} PROPERTIES LABELS "transport;interop")
endif()
