/*
 * Checks the text that message() gives for each kind of client connect error. The cases cover
 * session errors that wrap a rejected request, a send failure and QUIC connect failures, as well
 * as a wrong session id, an invalid path and unsupported or unimplemented api versions.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/errors.hpp"

namespace {

using vorn::client::ConnectError;
using vorn::h3::RequestError;
using vorn::h3::SessionError;
namespace quic = vorn::quic;

TEST(ClientErrors, ConnectErrorTexts) {
  // A rejection with "501" gets the api version text, while "404" is shown quoted. The two cases
  // pin down that difference.
  const std::pair<ConnectError, std::string> cases[] = {
      {{ConnectError::Session{SessionError{RequestError::rejected("501")}}}, "server does not support api version"},
      {{ConnectError::Session{SessionError{RequestError::rejected("404")}}}, "\"404\""},
      {{ConnectError::Session{SessionError{RequestError::send("stream reset")}}}, "stream reset"},
      {{ConnectError::Session{SessionError{quic::ConnectError::make(quic::ConnectError::Kind::Unreachable)}}},
       "network unreachable"},
      {{ConnectError::Session{SessionError{quic::ConnectError::quic_connection(quic::ConnectionError::timed_out())}}},
       "timed out"},
      {{ConnectError::WrongSessionId{4}}, "webtransport session id was not 0 but 4"},
      {{vorn::client::InvalidPath{"/a\r"}}, "'/a\r' can not be encoded as path"},
      {{ConnectError::UnsupportedApiVersion{}}, "server does not support any if the offered api versions"},
      {{ConnectError::NotImplemented{}}, "client does not support the api version"},
  };
  // Messages are compared as whole strings, so any change to the wording has to be made in this
  // table too.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
