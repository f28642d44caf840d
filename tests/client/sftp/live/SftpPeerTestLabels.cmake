# Run by ctest after the discovered sftp_peer_tests are added: they carry both labels.
if(sftp_peer_tests_TESTS)
  set_tests_properties(${sftp_peer_tests_TESTS} PROPERTIES LABELS "sftp;interop")
endif()
