// VornTokenGenerator: creates or loads an access key and signs tokens with it.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <string>

#include "auth/access_key.hpp"
#include "common/base64.hpp"
#include "python/binding.hpp"
#include "python/error.hpp"
#include "python/registry.hpp"

namespace vorn::python {
namespace {

// The error of the generator: an access key that cannot be used.
struct TokenGeneratorError {
  TokenError inner;
  // Prefixes the parse error's own text, so a bad key reports "invalid access key: " followed by
  // the reason.
  std::string message() const { return "invalid access key: " + inner.message(); }
};

// Keeps the exact access key text next to the parsed key, so access_key returns the caller's
// string unchanged rather than a re-encoding.
class TokenGenerator {
 public:
  static TokenGenerator from_access_key(std::string text) {
    // A parse failure is passed to to_python_error together with the prefixed message. Otherwise
    // both the text and the parsed key are moved into the new generator.
    auto key = AccessKey::parse(text);
    if (!key) to_python_error(TokenGeneratorError{key.error()});
    return TokenGenerator(std::move(text), std::move(key).value());
  }

  const AccessKey& key() const { return key_; }
  const std::string& access_key() const { return text_; }

 private:
  // Private, so instances come only from from_access_key, and every TokenGenerator holds text that
  // parsed.
  TokenGenerator(std::string text, AccessKey key) : text_(std::move(text)), key_(std::move(key)) {}

  std::string text_;  // secret: never shown in a repr or a log
  AccessKey key_;
};

constexpr const char* kClassDoc = R"doc(VORN token generator for creating authentication tokens.

The token generator creates JWT tokens for VORN room authentication.
It can be created from an existing access key or generate a new one.

Security Note:
    Access keys are sensitive credentials. Never embed them in client code.
    Token generation should be performed on a secure server.

Example:
    ```python
    from vorn_voice import VornTokenGenerator

    # Create from existing access key
    generator = VornTokenGenerator.from_access_key("your-access-key")

    # Or generate a new one
    generator = VornTokenGenerator.generate()

    # Create a token
    payload = '{"room": "test", "sub": "user1", ...}'
    token = generator.sign(payload)
    ```
)doc";

constexpr const char* kFromAccessKeyDoc = R"doc(Create a new token generator from an existing access key.

Args:
    access_key: A 44-character Base64 string containing the access key

Returns:
    A new token generator instance

Raises:
    VornError: If the access key is invalid or malformed
)doc";

constexpr const char* kGenerateDoc = R"doc(Create a new token generator with a freshly generated access key.

Returns:
    A new token generator instance with a randomly generated access key

Raises:
    VornError: If key generation fails
)doc";

constexpr const char* kSignDoc = R"doc(Sign a token payload and return the complete JWT.

Args:
    payload: The JSON payload to sign (typically contains claims like room, sub, etc.)

Returns:
    A complete JWT string that can be used for VORN room authentication
)doc";

constexpr const char* kKeyIdDoc = R"doc(Get the key ID.

The key ID is embedded in generated tokens and is used to identify
which public key should be used for verification.
)doc";

constexpr const char* kAccessKeyDoc = R"doc(Get the access key string.

The access key is a 44-character Base64 string that should be kept secret.
)doc";

constexpr const char* kPublicKeyDoc = R"doc(Get the public key as a Base64-encoded string.

Share this public key with the service operator so that they can verify
the tokens signed with this generator.
)doc";

// Reads the one str argument `name` of `function` given by position or by
// keyword, raising TypeError in the interpreter's wording without echoing values.
std::string single_str_argument(const char* function, const char* name, const py::args& args,
                                const py::kwargs& kwargs) {
  // Checks run in the order the interpreter reports them: too many positionals, then each keyword
  // (an unknown name before a duplicate), then a missing argument, then the type. For example,
  // from_access_key("a", access_key="b") gives "got multiple values", because the positional is
  // taken before the keywords are scanned.
  py::object value;
  if (args.size() > 1) {
    throw py::type_error(fmt::format("{}() takes 1 positional argument but {} were given", function,
                                     args.size()));
  }
  if (args.size() == 1) value = args[0];
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    if (key != name)
      throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
    if (value)
      throw py::type_error(fmt::format("{}() got multiple values for argument '{}'", function, name));
    value = py::reinterpret_borrow<py::object>(item.second);
  }
  if (!value)
    throw py::type_error(
        fmt::format("{}() missing 1 required positional argument: '{}'", function, name));
  // Only the type name goes into the message. Passing bytes gives "from_access_key(): argument
  // 'access_key' must be str, not bytes".
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(fmt::format("{}(): argument '{}' must be str, not {}", function, name,
                                     Py_TYPE(value.ptr())->tp_name));
  }
  // pybind11 encodes the str as UTF-8 into the std::string.
  return std::string(value.cast<py::str>());
}

// Rejects positional arguments before keywords, and names only the first keyword, never its value.
// For example, generate(1, 2) gives "generate() takes 0 positional arguments but 2 were given",
// and generate(1) uses "was".
void no_arguments(const char* function, const py::args& args, const py::kwargs& kwargs) {
  if (!args.empty()) {
    throw py::type_error(fmt::format("{}() takes 0 positional arguments but {} {} given", function,
                                     args.size(), args.size() == 1 ? "was" : "were"));
  }
  if (!kwargs.empty()) {
    throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function,
                                     std::string(py::str(kwargs.begin()->first))));
  }
}

}  // namespace

void register_token_generator(py::module_& m) {
  py::class_<TokenGenerator> cls(m, "VornTokenGenerator", kClassDoc);
  unqualify(cls);

  // The static methods read their raw arguments: pybind11's own TypeError
  // repeats the call's arguments ("Invoked with: ..."), which would put an
  // access key passed as bytes, or to the wrong method, into the exception text.
  cls.def_static(
      "from_access_key",
      [](const py::args& args, const py::kwargs& kwargs) {
        return TokenGenerator::from_access_key(
            single_str_argument("from_access_key", "access_key", args, kwargs));
      },
      signed_doc("from_access_key", "(access_key)", kFromAccessKeyDoc).c_str());

  cls.def_static(
      "generate",
      [](const py::args& args, const py::kwargs& kwargs) {
        no_arguments("generate", args, kwargs);
        // The created key goes through the same parse as a user-supplied one, and its text becomes
        // what access_key returns.
        return TokenGenerator::from_access_key(AccessKey::create());
      },
      signed_doc("generate", "()", kGenerateDoc).c_str());

  cls.def(
      "sign",
      [](const TokenGenerator& self, const py::str& payload) {
        // The str is converted to UTF-8 bytes, which base64::bytes_of turns into the value signed
        // by the parsed key.
        std::string bytes(payload);
        return self.key().sign(base64::bytes_of(bytes));
      },
      py::arg("payload"), signed_doc("sign", "($self, payload)", kSignDoc).c_str());

  cls.def_property_readonly(
      "key_id", [](const TokenGenerator& self) { return self.key().key_id(); }, kKeyIdDoc);

  cls.def_property_readonly(
      "access_key", [](const TokenGenerator& self) { return self.access_key(); }, kAccessKeyDoc);

  cls.def_property_readonly(
      "public_key",
      [](const TokenGenerator& self) {
        const AccessKey& key = self.key();
        // Only EdDSA keys expose a public key. Any other algorithm is reported as
        // UnsupportedAlgorithm through the generator's error prefix.
        if (key.algorithm() != Algorithm::EdDSA)
          to_python_error(TokenGeneratorError{TokenError{TokenError::Kind::UnsupportedAlgorithm}});
        // The result uses encode_url, the URL-safe Base64 variant.
        return base64::encode_url(key.key_pair().public_key());
      },
      kPublicKeyDoc);

  cls.def("__repr__", [](const TokenGenerator& self) {
    // Shows only key_id, so the access key text never appears in the repr.
    return fmt::format("VornTokenGenerator(key_id='{}')", self.key().key_id());
  });
}

}  // namespace vorn::python
