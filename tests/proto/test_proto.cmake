# The test-only messages, shared by the tests and the benchmarks.
if(NOT TARGET ostrel_test_proto)
  set(OSTREL_TEST_PROTO_DIR ${CMAKE_BINARY_DIR}/tests/proto/gen)
  file(MAKE_DIRECTORY ${OSTREL_TEST_PROTO_DIR})
  add_custom_command(
    OUTPUT ${OSTREL_TEST_PROTO_DIR}/journal_test.pb.cc ${OSTREL_TEST_PROTO_DIR}/journal_test.pb.h
    COMMAND protobuf::protoc
            --cpp_out=${OSTREL_TEST_PROTO_DIR}
            -I ${PROJECT_SOURCE_DIR}/tests/proto
            ${PROJECT_SOURCE_DIR}/tests/proto/journal_test.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/proto/journal_test.proto protobuf::protoc
    COMMENT "Compiling the test-only message definitions"
    VERBATIM)
  add_library(ostrel_test_proto STATIC
    ${OSTREL_TEST_PROTO_DIR}/journal_test.pb.cc ${OSTREL_TEST_PROTO_DIR}/journal_test.pb.h)
  target_include_directories(ostrel_test_proto SYSTEM PUBLIC ${OSTREL_TEST_PROTO_DIR})
  target_link_libraries(ostrel_test_proto PUBLIC protobuf::libprotobuf)
endif()
