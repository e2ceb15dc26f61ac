# The service double's own checks: the idempotency model, code and token expiry on its
# clock, both envelope styles, scripted faults, the transport-fault ports and the socket.
add_test(NAME service.double
  COMMAND /usr/bin/python3 -m unittest -v double_test
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(service.double PROPERTIES LABELS service TIMEOUT 300
  ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
