# Run by ctest after the discovered hostile_peer_tests are added: they carry both labels.
if(hostile_peer_tests_TESTS)
  set_tests_properties(${hostile_peer_tests_TESTS} PROPERTIES LABELS "interop;hostile")
endif()
