# Run by ctest after the discovery of the transport tests: they carry the
# ssh label too, which they had before the library had a label of its own.
if(transport_tests_TESTS)
  set_tests_properties(${transport_tests_TESTS} PROPERTIES LABELS "transport;ssh")
endif()
