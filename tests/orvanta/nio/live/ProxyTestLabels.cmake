# Run by ctest after the discovered nio_proxy_tests are added: they carry both labels.
if(nio_proxy_tests_TESTS)
  set_tests_properties(${nio_proxy_tests_TESTS} PROPERTIES LABELS "nio;proxy")
endif()
