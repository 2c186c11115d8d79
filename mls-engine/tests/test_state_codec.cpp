// The saved-state documents: exact form of what is written, round trips of
// real engine records, and the strict reading rules over edited documents.
#include <nlohmann/json.hpp>

#include "group.h"
#include "helpers.h"
#include "state_codec.h"

namespace zmls::test {
namespace {

using doc::DocError;

// Replaces the one occurrence of `from` in `s`; the test fails when there is
// not exactly one.
std::string edit(const std::string& s, const std::string& from, const std::string& to) {
  // Both searches use EXPECT because ASSERT cannot be used in a function that returns a value. A
  // missing text is therefore recorded and the input handed back unchanged, and the caller's table
  // of cases is still built and run.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << "missing: " << from;
  if (at == std::string::npos) return s;
  // The second search starts one character after the first match, not after its end, so an
  // overlapping second occurrence is noticed too.
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << "not unique: " << from;
  return s.substr(0, at) + to + s.substr(at + from.size());
}

// Runs `f` and turns a DocError into its description. Success gives a text that holds none of the
// expected messages, so a case that should fail and does not is caught by the same `find` checks.
// Exceptions of other types pass through and fail the test.
template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const DocError& e) {
    return e.description();
  }
  return "(no failure)";
}

// A change to a copy of a real group, and the failure it must bring.
struct GroupChange {
  // Printed when the case fails; the changes themselves are lambdas and cannot be printed.
  const char* name;
  // Edits the copy in place. The copy then goes to the `failure` callable given to
  // expect_failures, which decides whether writing or reading is under test.
  std::function<void(MlsGroup&)> change;
  // Matched as a part of the failure text, so a case may leave out the surrounding `Error("...")`
  // and the position.
  std::string failure;
};

// Applies each change to its own copy of `g`; `failure(copy)` gives the
// failure text, which must contain the case's.
template <size_t N, class F>
void expect_failures(const MlsGroup& g, const GroupChange (&cases)[N], F failure) {
  for (const auto& c : cases) {
    // Each case starts again from the unchanged group, so the order of the cases does not matter
    // and one change cannot hide another.
    MlsGroup x = g;
    c.change(x);
    EXPECT_NE(failure(x).find(c.failure), std::string::npos) << c.name;
  }
}

// Two engines with their own identities, set up anew for each test. Tests that need a group with
// used ratchets call talk() first; the others work on the credentials or key packages alone.
class StateCodec : public ::testing::Test {
 protected:
  // Declared before the engines, so it is constructed before them and destroyed after them.
  QuietConsole quiet;
  Engine a, b;
  void SetUp() override {
    must(a.init_mls(id_bytes("alice")));
    must(b.init_mls(id_bytes("bob")));
  }
  // A two-member group "g" on both sides, with messages read out of order
  // so that B's ratchet keeps past keys and used slots.
  void talk() {
    must(a.create_group("g"));
    // B's key package has to exist before A can add B, and the result of the add is a JSON text
    // whose `welcome` member is what B joins with. These steps cannot be reordered.
    auto add = nlohmann::json::parse(must(a.add_member("g", must(b.generate_key_package()))));
    must(b.process_welcome("g", add["welcome"].get<std::string>()));
    std::vector<std::string> m;
    // Four messages are made but B reads only numbers 2 and 0. Number 1 stays a kept key, and
    // number 3 lies at the ratchet's head, not yet reached.
    for (int i = 0; i < 4; ++i) m.push_back(must(a.encrypt_message("g", "m" + std::to_string(i))));
    must(b.decrypt_message("g", m[2]));
    must(b.decrypt_message("g", m[0]));
    // The reply makes B use its own sending ratchet and A its receiving ratchet for B, so each
    // side's saved state holds both kinds.
    must(a.decrypt_message("g", must(b.encrypt_message("g", "back"))));
  }
};

// Checks the writer first against a literal text, with short arrays of different lengths and
// values so that swapped fields would show, then against a real credential by a round trip. The
// 255 shows that bytes are written as unsigned decimal numbers.
TEST_F(StateCodec, CredentialBundleIsWrittenInItsExactForm) {
  CredentialBundle cb;
  cb.credential.identity = {1, 2};
  cb.credential.signature_key = {9, 8, 7};
  cb.signature_private_key = {255, 0};
  EXPECT_EQ(encode_credential_bundle(cb),
            "{\"credential\":{\"credential_type\":\"Basic\",\"credential\":{\"Basic\":{\"identity\":{\"vec\":[1,2]},"
            "\"signature_scheme\":\"ED25519\",\"public_key\":{\"signature_scheme\":\"ED25519\",\"value\":[9,8,7]}}}},"
            "\"signature_private_key\":{\"signature_scheme\":\"ED25519\",\"value\":[255,0]}}");

  // The engine's own credential: 32-byte public key, 64-byte private key.
  const CredentialBundle& real = *a.state().credential_bundle;
  std::string text = encode_credential_bundle(real);
  CredentialBundle back = decode_credential_bundle(text);
  EXPECT_EQ(back.credential, real.credential);
  EXPECT_EQ(back.signature_private_key, real.signature_private_key);
  EXPECT_EQ(back.signature_private_key.size(), 64u);
  // Writing the read bundle again also covers whatever the member comparisons above leave out.
  EXPECT_EQ(encode_credential_bundle(back), text);
}

// Takes the stored bundle from the engine's state, checks chosen names in its text, and then ties
// the read bundle to the package that was given out by comparing bytes and reference.
TEST_F(StateCodec, KeyPackageBundleNamesLifetimeTwoWaysAndRoundTrips) {
  std::string kp64 = must(a.generate_key_package());
  // The map is keyed by reference. The comparison with `kp64` further down holds only if this
  // first entry is the package generated on the line above.
  const auto& [ref, bundle] = *a.state().key_packages.begin();
  std::string text = encode_key_package_bundle(bundle);
  // The extension choice says "LifeTime"; the capability list says "Lifetime".
  EXPECT_NE(text.find("{\"LifeTime\":{\"not_before\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"extensions\":{\"vec\":[\"Capabilities\",\"Lifetime\",\"ExternalKeyId\"]}"), std::string::npos);
  EXPECT_NE(text.find("\"proposals\":{\"vec\":[\"Add\",\"Update\",\"Remove\",\"Presharedkey\",\"Reinit\","
                      "\"GroupContextExtensions\"]}"),
            std::string::npos);
  EXPECT_NE(text.find("\"versions\":{\"vec\":[\"Mls10\"]}"), std::string::npos);
  // The writer puts no space or newline between tokens. The check can search the whole text
  // because the names hold no spaces and byte strings are written as number arrays.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);

  KeyPackageBundle back = decode_key_package_bundle(text);
  EXPECT_EQ(back.key_package, bundle.key_package);
  EXPECT_EQ(back.private_key, bundle.private_key);
  EXPECT_EQ(back.leaf_secret, bundle.leaf_secret);
  // The read key package is the very one handed out: same bytes, same reference.
  EXPECT_EQ(base64_encode(back.key_package.encode()), kp64);
  // The reference is computed again from the read package, so it matches the map key only if the
  // fields it is computed from came back unchanged.
  EXPECT_EQ(back.key_package.reference(), ref);
  EXPECT_EQ(encode_key_package_bundle(back), text);
}

// Covers both sides of a used group, then a one-member group for the forms that a used group does
// not show. Beyond equal text, it looks for fixed fragments, since a round trip alone would also
// pass if writer and reader agreed on a wrong form.
TEST_F(StateCodec, GroupsRoundTripByteForByte) {
  talk();
  // The two states differ: each side has its own leaf and its own sending ratchet, and only B has
  // read messages out of order.
  for (Engine* e : {&a, &b}) {
    const MlsGroup& g = e->state().mls_groups.at("g");
    std::string text = encode_group(g);
    // `rfind` with position 0 can match only at the start, so this is a prefix test. It pins the
    // order and spelling of the configuration members as well as their values.
    EXPECT_EQ(text.rfind("{\"mls_group_config\":{\"wire_format_policy\":{\"outgoing\":\"AlwaysCiphertext\","
                         "\"incoming\":\"AlwaysCiphertext\"},\"padding_size\":0,\"max_past_epochs\":0,"
                         "\"number_of_resumption_secrets\":0,\"use_ratchet_tree_extension\":true,"
                         "\"required_capabilities\":{\"extensions\":{\"vec\":[]},\"proposals\":{\"vec\":[]}},"
                         "\"sender_ratchet_configuration\":{\"out_of_order_tolerance\":256,"
                         "\"maximum_forward_distance\":1000}},\"group\":{\"ciphersuite\":"
                         "\"MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519\",",
                         0),
              0u)
        << text.substr(0, 400);
    EXPECT_NE(text.find(",\"proposal_store\":{\"queued_proposals\":[]},\"own_kpbs\":[],\"aad\":[],"
                        "\"resumption_secret_store\":{\"number_of_secrets\":0,\"resumption_secrets\":[],\"cursor\":0},"
                        "\"group_state\":\"Operational\"}"),
              std::string::npos);
    EXPECT_NE(text.find("\"key_package_ref\":{\"value\":["), std::string::npos);
    EXPECT_NE(text.find("\"node\":null"), std::string::npos);  // the blank parent of a two-leaf tree
    MlsGroup back = decode_group(text);
    EXPECT_EQ(encode_group(back), text);
    EXPECT_EQ(member_count(back), 2u);
    // Compares the encoded group context itself, which equal JSON texts would not prove if the
    // writer dropped a value.
    EXPECT_EQ(back.group.group_context.encode(), g.group.group_context.encode());
  }
  // B read generation 2 then 0: its ratchet for A keeps generation 1 and
  // marks 0 and 2 used; its own slot is an encryption ratchet.
  std::string text = encode_group(b.state().mls_groups.at("g"));
  // The place in `past_secrets` is the generation: null at 0, a key and nonce pair at 1, null at
  // 2. A used slot keeps its place as null, so that later generations are still found by index.
  EXPECT_NE(text.find("{\"DecryptionRatchet\":{\"past_secrets\":[null,[{\"aead_mode\":\"Aes128Gcm\",\"value\":["),
            std::string::npos);
  // The other end of the same list: generation 1's pair closes, the null of generation 2 follows,
  // and then the list ends. No entry for generation 3 may appear, since B has not read that far.
  EXPECT_NE(text.find("]}],null],\"ratchet_head\":"), std::string::npos);
  EXPECT_NE(text.find("{\"EncryptionRatchet\":{\"secret\":{\"ciphersuite\":"), std::string::npos);

  // Slots of a ratchet never set up, and a leaf without its reference.
  Engine solo;
  must(solo.init_mls(id_bytes("solo")));
  must(solo.create_group("s"));
  MlsGroup g = solo.state().mls_groups.at("s");
  // Leaves sit at even node indices, so node 0 is the only member's leaf. `g` is a copy, and the
  // engine's own state keeps its reference.
  std::get<LeafNode>(*g.group.tree.nodes[0].node).key_package_ref.reset();
  text = encode_group(g);
  EXPECT_NE(text.find("\"handshake_sender_ratchets\":[null],\"application_sender_ratchets\":[null]"),
            std::string::npos);
  EXPECT_NE(text.find("{\"LeafNode\":{\"key_package_ref\":null,\"key_package\":"), std::string::npos);
  EXPECT_EQ(encode_group(decode_group(text)), text);
}

// Makes one small edit per case to a valid document. A case either reads and is written back in
// the canonical form, or fails with a given message. Unknown keys are skipped in records but
// refused inside the `{"vec":...}` wrapper, so both kinds appear.
TEST_F(StateCodec, ReadingRulesOverEditedDocuments) {
  talk();
  const std::string cred = encode_credential_bundle(*a.state().credential_bundle);
  const std::string group = encode_group(b.state().mls_groups.at("g"));
  const std::string canonical_group = group;
  const std::string head = "{\"credential\":";
  // Offset of the comma between the two members of the credential document; the swapped document
  // below is cut at this point.
  const size_t split = cred.find(",\"signature_private_key\":");
  // `{"credential":` is 14 characters, so the first value runs from 14 up to `split`.
  // `,"signature_private_key":` is 25, so the second value starts at split + 25. Its length is the
  // size less split less 26, the extra one leaving out the closing brace.
  const std::string reordered = "{\"signature_private_key\":" + cred.substr(split + 25, cred.size() - split - 26) +
                                ",\"credential\":" + cred.substr(14, split - 14) + "}";

  struct Case {
    const char* name;
    // Chooses the reader and the document that the result is compared with: B's group when true,
    // A's credential when false.
    bool is_group;
    std::string text;
    // Matched inside the description, where quotes within the message are escaped. That is why the
    // wrong-type case expects a backslash before each quote around the 0.
    std::string failure;  // empty: reads, and re-encodes to the canonical form
  } cases[] = {
      {"keys in another order", false, reordered, ""},
      {"unknown keys skipped whatever their value", true,
       edit(group, "{\"mls_group_config\":", "{\"later\":{\"x\":[1,{\"y\":null}],\"z\":\"w\"},\"mls_group_config\":"), ""},
      {"unknown key inside a record", true, edit(group, "\"padding_size\":0,", "\"padding_size\":0,\"extra\":true,"), ""},
      {"whitespace between tokens", false, " " + edit(cred, head, "{ \"credential\" :\n") + "\n", ""},
      {"unknown key inside a wrapped form", true,
       edit(group, "\"required_capabilities\":{\"extensions\":{\"vec\":[]}",
            "\"required_capabilities\":{\"extensions\":{\"vec\":[],\"len\":0}"),
       "unknown field `len`, expected `vec`"},
      {"wrapped form without vec", true,
       edit(group, "\"required_capabilities\":{\"extensions\":{\"vec\":[]}", "\"required_capabilities\":{\"extensions\":{}"),
       "missing field `vec`"},
      {"duplicate key", true, edit(group, "\"padding_size\":0,", "\"padding_size\":0,\"padding_size\":0,"),
       "duplicate field `padding_size`"},
      {"missing required key", true, edit(group, "\"max_past_epochs\":0,", ""), "missing field `max_past_epochs`"},
      {"wrong value type", true, edit(group, "\"padding_size\":0,", "\"padding_size\":\"0\","),
       "invalid type: string \\\"0\\\", expected u32"},
      {"bool as integer", true, edit(group, "\"use_ratchet_tree_extension\":true,\"required",
                                     "\"use_ratchet_tree_extension\":1,\"required"),
       "invalid type: integer `1`, expected a boolean"},
      {"u32 out of width", true, edit(group, "\"maximum_forward_distance\":1000", "\"maximum_forward_distance\":4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative count", true, edit(group, "\"padding_size\":0,", "\"padding_size\":-1,"),
       "invalid value: integer `-1`, expected u32"},
      {"fraction", true, edit(group, "\"padding_size\":0,", "\"padding_size\":0.5,"),
       "invalid type: floating point `0.5`, expected u32"},
      {"byte out of range", true, edit(group, "\"aad\":[]", "\"aad\":[256]"), "invalid value: integer `256`, expected u8"},
      {"unknown name", true, edit(group, "\"outgoing\":\"AlwaysCiphertext\"", "\"outgoing\":\"Mixed\""),
       "unknown variant `Mixed`, expected one of `AlwaysPlaintext`, `AlwaysCiphertext`"},
      {"unknown group state", true, edit(group, "\"group_state\":\"Operational\"", "\"group_state\":\"Closed\""),
       "unknown variant `Closed`"},
      {"unit name given as a map", true,
       edit(group, "\"group_state\":\"Operational\"", "\"group_state\":{\"Operational\":null}"),
       "expected unit variant `Operational`"},
      {"trailing characters", false, cred + "x", "trailing characters"},
      {"not closed", false, cred.substr(0, cred.size() - 1), "EOF while parsing an object"},
      {"signature scheme name in another case", false, edit(cred, "\"public_key\":{\"signature_scheme\":\"ED25519\"",
                                                            "\"public_key\":{\"signature_scheme\":\"Ed25519\""),
       "unknown variant `Ed25519`"},
  };
  for (const auto& c : cases) {
    // In a case that should fail, the reader throws before the comparison inside the lambda is
    // made, so that comparison counts only for documents that read.
    std::string err = failure_of([&] {
      if (c.is_group) {
        EXPECT_EQ(encode_group(decode_group(c.text)), canonical_group) << c.name;
      } else {
        EXPECT_EQ(encode_credential_bundle(decode_credential_bundle(c.text)), cred) << c.name;
      }
    });
    if (c.failure.empty()) {
      EXPECT_EQ(err, "(no failure)") << c.name;
    } else {
      EXPECT_EQ(err.rfind("Error(\"", 0), 0u) << c.name << ": " << err;
      EXPECT_NE(err.find(c.failure), std::string::npos) << c.name << ": " << err;
      EXPECT_NE(err.find("\", line: 1, column: "), std::string::npos) << c.name << ": " << err;
    }
  }
}

// The reader's answers on documents altered at every kind of place: each
// answer must be the fault, and the line and column, that the reading rules
// give for it. Byte arrays and strings are read in runs, so faults are put
// at the start, the middle and the end of runs and long arrays.
struct Answer {
  // The bare message, without the `Error("...")` wrapper and without the escaping that the
  // description adds.
  std::string message;  // empty: the document reads
  // Counted from 1 at the byte at fault. When the text ends too early it is the number of bytes
  // read, so an empty document gives 0. It stays 0 for a document that reads, which makes
  // `Answer{}` mean success.
  size_t column = 0;
  bool operator==(const Answer&) const = default;
};
// Lets the test framework print both answers when they differ, in place of raw bytes.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << (a.message.empty() ? "(reads)" : a.message) << " at column " << a.column;
}
template <class F>
Answer answer_of(F f) {
  try {
    f();
  } catch (const DocError& e) {
    EXPECT_EQ(e.line(), 1u) << e.message();
    return {e.message(), e.column()};
  }
  return {};
}

// Where the elements of the byte arrays are in `text`: arrays of eight or
// more elements, all of them 0 to 255 (offset and length of each).
std::vector<std::pair<size_t, size_t>> byte_elements(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;
  // The search goes on from the character after each bracket, not from the end of its array, so
  // arrays nested in other arrays are examined as well.
  for (size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
    std::vector<std::pair<size_t, size_t>> items;
    size_t i = open + 1;
    bool plain = true;
    while (plain) {
      size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // The order of the tests matters: an empty run of digits and one longer than three are ruled
      // out before std::stoi sees the text, so it cannot throw.
      if (j == i || j - i > 3 || std::stoi(text.substr(i, j - i)) > 255) plain = false;
      else items.push_back({i, j - i});
      if (!plain || j >= text.size()) break;
      if (text[j] == ']') break;
      if (text[j] != ',') plain = false;
      i = j + 1;
    }
    // Elements are taken over only once the whole array has passed. An array that turns out to
    // hold an object or a larger number adds nothing, not even its leading small numbers.
    if (plain && items.size() >= 8) out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

// Takes a real group and a real credential and alters them by cutting, by changing elements of
// byte arrays and by damaging strings. The wanted column is worked out from the offset of each
// alteration.
TEST_F(StateCodec, ReaderAnswersOnAlteredDocuments) {
  talk();
  const std::string group = encode_group(b.state().mls_groups.at("g"));
  const std::string cred = encode_credential_bundle(*a.state().credential_bundle);
  auto read_group = [&](const std::string& t) { return answer_of([&] { decode_group(t); }); };
  auto read_cred = [&](const std::string& t) { return answer_of([&] { decode_credential_bundle(t); }); };
  using Read = std::function<Answer(const std::string&)>;
  int checked = 0;
  for (const auto& [name, text, read] : {std::tuple<const char*, std::string, Read>{"group", group, read_group},
                                         std::tuple<const char*, std::string, Read>{"credential", cred, read_cred}}) {
    SCOPED_TRACE(name);
    // The unaltered text must read, or the answers to the altered ones would say nothing about the
    // alterations.
    ASSERT_EQ(read(text), Answer{});
    // Every cut fails at its end.
    for (size_t n = 0; n < text.size(); n += (n < 200 || text.size() - n < 200 ? 1 : 7)) {
      Answer got = read(text.substr(0, n));
      // Only the start of the message is compared, because the rest depends on whether the cut
      // falls in an object, a list, a string or before a value.
      EXPECT_EQ(got.message.rfind("EOF while parsing", 0), 0u) << "cut at " << n << ": " << got;
      EXPECT_EQ(got.column, n) << "cut at " << n;
      ++checked;
    }
    // Elements of byte arrays, each replaced or followed by something else.
    const auto elements = byte_elements(text);
    // Guards against the helper finding too little. The credential's 32-byte public key and
    // 64-byte private key alone give 32 + 64 = 96 elements.
    ASSERT_GE(elements.size(), 96u);
    for (size_t e = 0; e < elements.size(); ++e) {
      const auto [at, len] = elements[e];
      // A comma added after the last element is a trailing comma; added after an earlier one it
      // makes two commas in a row, which is a different fault.
      const bool last = text[at + len] == ']';
      const std::string before = text.substr(0, at), elem = text.substr(at, len), after = text.substr(at + len);
      // Columns of the element's first byte and of the byte just after it. An element at offset 10
      // with two digits gives 11 and 13; with ` 7` put after it, the space is at 13 and the
      // unexpected 7 at 14, which is end_col + 1.
      const size_t col = at + 1, end_col = at + len + 1;
      // A value that is a number but does not fit is reported at its first byte, while bad syntax
      // is reported where it is met. `1e2` is refused although it equals 100, since an exponent
      // makes it floating point. The last two alterations only add whitespace and must read.
      struct Alteration {
        std::string text;
        Answer want;
      } alterations[] = {
          {before + "0" + elem + after, {"invalid number", col + 1}},
          {before + "256" + after, {"invalid value: integer `256`, expected u8", col}},
          {before + "1000" + after, {"invalid value: integer `1000`, expected u8", col}},
          {before + "-1" + after, {"invalid value: integer `-1`, expected u8", col}},
          {before + "1.5" + after, {"invalid type: floating point `1.5`, expected u8", col}},
          {before + "1e2" + after, {"invalid type: floating point `1e2`, expected u8", col}},
          {before + "x" + after, {"expected value", col}},
          {before + elem + " 7" + after, {"expected `,` or `]`", end_col + 1}},
          {before + elem + "," + after, {last ? "trailing comma" : "expected value", end_col + 1}},
          {before + elem, {"EOF while parsing a list", at + len}},
          {before + "\t" + elem + " " + after, {}},
          {before + elem + (last ? " " : ",\n") + after.substr(last ? 0 : 1), {}},
      };
      for (const auto& alt : alterations) {
        // Shows 50 characters around the place. The test on `at` keeps the unsigned subtraction
        // from wrapping when the element is near the start.
        EXPECT_EQ(read(alt.text), alt.want) << "element " << e << " (" << elem << ") at " << at << ": "
                                            << alt.text.substr(at > 20 ? at - 20 : 0, 50);
        ++checked;
      }
    }
    // Strings (keys and names): a fault put in the middle of each.
    for (size_t q = text.find('"'); q != std::string::npos;) {
      // Taking the next quote as the end is right only because these documents hold no escaped
      // quotes.
      const size_t close = text.find('"', q + 1);
      ASSERT_NE(close, std::string::npos);
      // For a string opening at 10 and closing at 15 this is 11 + 4 / 2 = 13. In a one-letter
      // string the fault comes before the letter.
      const size_t k = q + 1 + (close - q - 1) / 2;
      const std::string before = text.substr(0, k), after = text.substr(k);
      struct Alteration {
        std::string text;
        Answer want;
      } alterations[] = {
          {before + "\\x" + after, {"invalid escape", k + 2}},
          {before + "\\u12G4" + after, {"invalid escape", k + 5}},
          {before + "\\ud800x" + after, {"unexpected end of hex escape", k + 7}},
          {before + "\\udc00" + after, {"lone leading surrogate in hex escape", k + 7}},
          {before + "\x01" + after, {"control character (\\u0000-\\u001F) found while parsing a string", k + 1}},
          {before + "\xff" + after, {"invalid unicode code point", k + 1}},
          {before + "\xc3" + after, {"invalid unicode code point", k + 1}},
          {before + "\\" , {"EOF while parsing a string", k + 1}},
          {before + "\\u00", {"EOF while parsing a string", k + 4}},
      };
      for (const auto& alt : alterations) {
        EXPECT_EQ(read(alt.text), alt.want) << "string at " << q << ": " << alt.text.substr(q, 40);
        ++checked;
      }
      // Goes on after the closing quote; starting at it would take the text between two strings
      // for a string.
      q = text.find('"', close + 1);
    }
  }
  // Shows that the loops really ran. The credential's 96 elements with 12 alterations each already
  // account for 1152 answers.
  EXPECT_GE(checked, 5000);
}

// Long arrays and long strings: every length around the reader's runs, and
// a fault at each place around them.
TEST(DocReader, LongArraysAndStringsReadWholeAndFailInPlace) {
  // With whitespace here and there, and in the writer's compact form.
  for (bool compact : {false, true})
  for (size_t n : {1u, 2u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 5000u}) {
    // The lengths lie one below, at and one above 1024 and 2048, with very short arrays and one of
    // 5000 as the extremes. The trace tells which length and form failed.
    SCOPED_TRACE(testing::Message() << n << (compact ? " compact" : " spaced"));
    std::string text = "[";
    doc::Bytes want;
    std::vector<size_t> at;
    for (size_t i = 0; i < n; ++i) {
      // In the spaced form each fifth separator has blanks around it, before elements 5, 10 and so
      // on, so stretches of compact text alternate with whitespace.
      if (i) text += !compact && i % 5 == 0 ? " , " : ",";
      // Recorded after the separator is added, so it is the offset of the element's first digit.
      at.push_back(text.size());
      // 37 is odd, so the values pass through all 256 bytes before repeating: 0, 37, 74 and so on,
      // with 259 wrapping to 3 at i = 7. Neighbours differ in value and often in digit count, so a
      // lost or shifted element shows up.
      want.push_back(uint8_t(i * 37 % 256));
      text += std::to_string(want.back());
    }
    text += "]";
    doc::Reader r(text);
    EXPECT_EQ(r.bytes("bytes"), want);
    r.finish();
    for (size_t i : {size_t(0), size_t(1), n / 2, size_t(1022), size_t(1023), size_t(1024), n - 2, n - 1}) {
      // Also drops n - 2 for n = 1, where the unsigned subtraction wraps to a huge number.
      // Repeated positions in short arrays do no harm.
      if (i >= n) continue;
      std::string bad = text;
      bad.insert(at[i], "0");  // a leading zero (or 00)
      doc::Reader rb(bad);
      Answer got = answer_of([&] { rb.bytes("bytes"); });
      // The added zero is at offset at[i], so the digit that may not follow it is at offset at[i]
      // + 1, which is column at[i] + 2. For `[00]` that is 1 + 2 = 3.
      EXPECT_EQ(got, (Answer{"invalid number", at[i] + 2})) << "element " << i;
    }
    std::string s = "\"";
    // Characters 3, 100, 197 and so on take two bytes and the rest are single letters, so
    // character count and byte count drift apart and multi-byte characters fall at varying places.
    for (size_t i = 0; i < n; ++i) s += i % 97 == 3 ? "\xc3\xa9" : std::string(1, char('a' + i % 26));
    // Taken before the closing quote is added, so it is just the content that the reader should
    // return.
    const std::string plain = s.substr(1);
    s += "\"";
    doc::Reader rs(s);
    EXPECT_EQ(rs.string("text"), plain);
    std::string bad = s;
    // The opening quote is at offset 0, so offset n lies inside the string or, at the latest,
    // before its closing quote. The backslash goes to offset n and the bad letter after it to
    // column n + 2.
    bad.insert(n, "\\q");
    doc::Reader rbad(bad);
    EXPECT_EQ(answer_of([&] { rbad.string("text"); }), (Answer{"invalid escape", n + 2}));
  }
}

// Short byte arrays in the writer's compact form, ending near the end of the
// text, each with its answer.
TEST(DocReader, CompactByteArraysNearTheEndOfTheText) {
  // Most faults come in two sizes: near the start, and after eight one-digit elements. In the
  // longer texts the ninth element begins at offset 1 + 8 * 2 = 17, which is column 18. A text
  // that ends after an element lacks the rest of a list, while one that ends after a comma lacks a
  // value.
  struct Case {
    std::string text;
    Answer want;
    // Compared only when the text is expected to read; it is left empty for the faults.
    doc::Bytes bytes;
  } cases[] = {
      {"[0]", {}, {0}},
      {"[255,0,9]", {}, {255, 0, 9}},
      {"[1,22,255,3,44,5,6,77,8]", {}, {1, 22, 255, 3, 44, 5, 6, 77, 8}},
      {"[256]", {"invalid value: integer `256`, expected u8", 2}, {}},
      {"[1,2,3,4,5,6,7,8,256]", {"invalid value: integer `256`, expected u8", 18}, {}},
      {"[01]", {"invalid number", 3}, {}},
      {"[1,2,3,4,5,6,7,8,01,2]", {"invalid number", 19}, {}},
      {"[2550]", {"invalid value: integer `2550`, expected u8", 2}, {}},
      {"[1,2,3,4,5,6,7,8,2550,1]", {"invalid value: integer `2550`, expected u8", 18}, {}},
      {"[1,]", {"trailing comma", 4}, {}},
      {"[1,2,3,4,5,6,7,8,]", {"trailing comma", 18}, {}},
      {"[1,,2]", {"expected value", 4}, {}},
      {"[1,2,3,4,5,6,7,8,,9]", {"expected value", 18}, {}},
      {"[1 2]", {"expected `,` or `]`", 4}, {}},
      {"[1,2,3,4,5,6,7,8 9]", {"expected `,` or `]`", 18}, {}},
      {"[1,2", {"EOF while parsing a list", 4}, {}},
      {"[1,2,3,4,5,6,7,8,9", {"EOF while parsing a list", 18}, {}},
      {"[1,2,3,4,5,6,7,8,9,", {"EOF while parsing a value", 19}, {}},
      {"[1,2,3,4,5,6,7,8,-1]", {"invalid value: integer `-1`, expected u8", 18}, {}},
      {"[1,2,3,4,5,6,7,8,x]", {"expected value", 18}, {}},
      {"[1,2,3,4,5,6,7,8,9]x", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    // `finish` is not called here, so the last case, with an x after the bracket, reads: `bytes`
    // stops at the end of its array and leaves the rest alone.
    doc::Reader r(c.text);
    doc::Bytes got;
    EXPECT_EQ(answer_of([&] { got = r.bytes("u8"); }), c.want) << c.text;
    if (c.want.message.empty()) EXPECT_EQ(got, c.bytes) << c.text;
  }
}

TEST_F(StateCodec, FaultDescriptionNamesLineAndColumn) {
  const std::string cred = encode_credential_bundle(*a.state().credential_bundle);
  std::string cut = "{\n  \"credential\": " + cred.substr(14, cred.find(",\"signature_private_key\"") - 14) + "\n}";
  EXPECT_EQ(failure_of([&] { decode_credential_bundle(cut); }),
            "Error(\"missing field `signature_private_key`\", line: 3, column: 1)");
  EXPECT_EQ(failure_of([&] { decode_credential_bundle(""); }), "Error(\"EOF while parsing a value\", line: 1, column: 0)");
  EXPECT_EQ(failure_of([&] { decode_credential_bundle("[1]"); }),
            "Error(\"invalid type: sequence, expected struct CredentialBundle\", line: 1, column: 1)");
}

TEST_F(StateCodec, FixedLengthArraysAndOptionalMembers) {
  talk();
  const MlsGroup& g = b.state().mls_groups.at("g");
  std::string group = encode_group(g);
  // The first reference in the document is in a leaf's key-package ref or an
  // epoch tree; build our own by giving the own leaf a reference.
  MlsGroup with_ref = g;
  auto& leaf = std::get<LeafNode>(*with_ref.group.tree.nodes[0].node);
  // Sixteen equal bytes give a text that can be written out by hand and occurs only once, as
  // `edit` requires.
  leaf.key_package_ref = Bytes(16, 7);
  std::string ref16 = "\"key_package_ref\":{\"value\":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]}";
  std::string text = encode_group(with_ref);
  ASSERT_NE(text.find(ref16), std::string::npos);
  EXPECT_EQ(encode_group(decode_group(text)), text);

  struct Case {
    std::string text;
    std::string failure;
  } cases[] = {
      {edit(text, ref16, "\"key_package_ref\":{\"value\":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]}"),
       "invalid length 15, expected an array of length 16"},
      {edit(text, ref16, "\"key_package_ref\":{\"value\":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]}"),
       "invalid length 17, expected an array of length 16"},
  };
  // The arrays of 15 and 17 elements are both refused: a fixed length is neither filled up nor cut
  // off.
  for (const auto& c : cases) EXPECT_NE(failure_of([&] { decode_group(c.text); }).find(c.failure), std::string::npos);

  // Nonces are 12 bytes.
  size_t at = group.find("},{\"value\":[", group.find("\"aead_mode\"")) + 12;
  // `at` is the first digit of the nonce: the search text `},{"value":[` is 12 characters long and
  // marks the step from the key object to the nonce object after it. The array ends at the next
  // bracket.
  size_t end = group.find(']', at);
  std::string nonce = group.substr(at, end - at);
  // Drops the first number together with its comma, which leaves a well-formed array of 11
  // elements, so that only the length is at fault.
  std::string shorter = group.substr(0, at) + nonce.substr(nonce.find(',') + 1) + group.substr(end);
  EXPECT_NE(failure_of([&] { decode_group(shorter); }).find("invalid length 11, expected an array of length 12"),
            std::string::npos);

  // Optional members may be left out: read as null.
  std::string stripped = group;
  // The comma belongs to the removed text: after a member that others follow, before one that
  // closes its object. The result stays valid JSON either way.
  for (const std::string key : {"\"key_package_ref\":null,", "\"tree_hash\":null,", ",\"private_key_option\":null"}) {
    for (size_t p; (p = stripped.find(key)) != std::string::npos;) stripped.erase(p, key.size());
  }
  // Makes sure that something was removed; without this the next comparison could pass on an
  // unchanged document.
  EXPECT_LT(stripped.size(), group.size());
  // The writer puts the nulls back, so the result equals the full document and not the stripped
  // one.
  EXPECT_EQ(encode_group(decode_group(stripped)), group);
  // Required members may not.
  std::string no_kp = group;
  // `"own_kpbs":[],` is 14 characters with its comma.
  no_kp.erase(no_kp.find("\"own_kpbs\":[],"), 14);
  EXPECT_NE(failure_of([&] { decode_group(no_kp); }).find("missing field `own_kpbs`"), std::string::npos);
}

// Fills a copy of B's group with values that ordinary use in these tests does not produce, checks
// the written form of each kind, and then compares the read values. The result need not be a group
// that could really exist, only one that the document form can carry.
TEST_F(StateCodec, EveryExtensionAndProposalKindRoundTrips) {
  talk();
  MlsGroup g = b.state().mls_groups.at("g");
  const KeyPackage& kp = std::get<LeafNode>(*g.group.tree.nodes[0].node).key_package;

  Writer ext_id, parent;
  // The last argument is the width in bytes of the length put before the data, so {1, 2, 3}
  // becomes 0, 3, 1, 2, 3. The literal {0, 1, 7} in the last proposal is the same form written by
  // hand.
  ext_id.vec(Bytes{1, 2, 3}, 2);
  parent.vec(Bytes(32, 5), 1);
  RequiredCapabilities rc{{kExtLifetime}, {kPropAdd, kPropPsk}};
  std::vector<std::optional<WireNode>> nodes = {WireNode{kp}, std::nullopt,
                                                WireNode{ParentNode{Bytes(32, 1), Bytes{}, {0, 2}}}};
  // A leaf that is not followed by another: three nodes, leaf, blank, parent
  // is not a tree, but the extension carries any list.
  g.group.group_context.extensions = {
      {kExtExternalKeyId, ext_id.take()},
      {kExtParentHash, parent.take()},
      {kExtRequiredCapabilities, rc.encode()},
      {kExtRatchetTree, encode_ratchet_tree(nodes)},
  };
  // The same capabilities also go into the configuration, where the other tests have only empty
  // lists.
  g.mls_group_config.required_capabilities = rc;

  // Builds the encoded content of the proposals that are not key packages. Add and Update carry a
  // package and empty bytes; the others carry no package and these bytes.
  auto body = [](auto fill) {
    Writer w;
    fill(w);
    return w.take();
  };
  // The first number selects the kind and with it the members that matter: 1 is written as
  // External with the id {4, 4}, 3 as Branch with group {1} and epoch 77.
  PreSharedKeyId psk_ext{1, {4, 4}, {}, 0, {9}};
  PreSharedKeyId psk_branch{3, {}, {1}, 77, {8}};
  Sender member{kSenderMember, Bytes(16, 3)};
  std::vector<QueuedProposal> queue = {
      {Proposal{kPropAdd, kp, {}}, Bytes(16, 1), member, 1},
      {Proposal{kPropUpdate, kp, {}}, Bytes(16, 2), {kSenderPreconfigured, {5, 5}}, 2},
      {Proposal{kPropRemove, std::nullopt, Bytes(16, 9)}, Bytes(16, 3), {kSenderNewMember, {}}, 1},
      {Proposal{kPropPsk, std::nullopt, body([&](Writer& w) { psk_ext.write(w); })}, Bytes(16, 4), member, 1},
      {Proposal{kPropPsk, std::nullopt, body([&](Writer& w) { psk_branch.write(w); })}, Bytes(16, 5), member, 1},
      {Proposal{kPropReinit, std::nullopt, body([&](Writer& w) {
                  w.vec(Bytes{1, 2}, 1);
                  w.u8(1);
                  w.u16(1);
                  write_extensions(w, {{kExtRequiredCapabilities, rc.encode()}});
                })},
       Bytes(16, 6), member, 1},
      {Proposal{kPropExternalInit, std::nullopt, body([](Writer& w) { w.vec(Bytes(32, 6), 2); })}, Bytes(16, 7),
       member, 1},
      {Proposal{kPropAppAck, std::nullopt, body([](Writer& w) {
                  // `begin_vec` returns a mark that `end_vec` needs back, with the same width of
                  // 4, once the content is in place. The content is one range: a 16-byte sender
                  // reference and two four-byte numbers, 24 bytes in all.
                  size_t m = w.begin_vec(4);
                  w.raw(Bytes(16, 2));
                  w.u32(3);
                  w.u32(9);
                  w.end_vec(m, 4);
                })},
       Bytes(16, 8), member, 1},
      {Proposal{kPropGroupContextExtensions, std::nullopt, body([&](Writer& w) {
                  write_extensions(w, {{kExtExternalKeyId, Bytes{0, 1, 7}}});
                })},
       Bytes(16, 9), member, 2},
  };
  g.proposal_store = queue;
  // Any bundle of b's will do (the joined one has left the state).
  must(b.generate_key_package());
  g.own_kpbs = {b.state().key_packages.begin()->second};
  g.aad = {1, 2, 3};
  // Two secrets, each with its epoch, in a store whose number is 3. Pairs are written as
  // two-element arrays, hence the `[[4,{"secret":` looked for below.
  g.resumption_secret_store = {3, {{4, Bytes(32, 1)}, {5, Bytes(32, 2)}}, 1};
  g.group_state = GroupState::Inactive;
  EpochTree et;
  et.epoch = 3;
  // Reuses the current secrets, so the past epoch has complete content without a second epoch
  // having to be played through.
  et.message_secrets = g.group.message_secrets_store.message_secrets;
  et.leaves = {{0, Bytes(16, 1)}, {1, Bytes(16, 2)}};
  g.group.message_secrets_store.past_epoch_trees = {et};

  std::string text = encode_group(g);
  // A kind that was left out or renamed would still survive a round trip, so each name is looked
  // for in the text.
  for (const char* name : {"\"ExternalKeyId\":{\"key_id\":{\"vec\":[1,2,3]}}", "{\"ParentHash\":{\"parent_hash\":{",
                           "{\"RequiredCapabilities\":{\"extensions\":{\"vec\":[\"Lifetime\"]},\"proposals\":{\"vec\":"
                           "[\"Add\",\"Presharedkey\"]}}}",
                           "{\"RatchetTree\":{\"tree\":{\"vec\":[{\"LeafNode\":", "{\"Remove\":{\"removed\":{\"value\":",
                           "{\"PreSharedKey\":{\"psk\":{\"psk_type\":\"External\",\"psk\":{\"External\":{\"psk_id\":",
                           "\"psk_type\":\"Branch\",\"psk\":{\"Branch\":{\"psk_group_id\":{\"value\":{\"vec\":[1]}},"
                           "\"psk_epoch\":77}}",
                           "{\"ReInit\":{\"group_id\":", "{\"ExternalInit\":{\"kem_output\":",
                           "{\"AppAck\":{\"received_ranges\":{\"vec\":[{\"sender\":",
                           "{\"GroupContextExtensions\":{\"extensions\":", "\"sender\":\"NewMember\"",
                           "\"sender\":{\"Preconfigured\":{\"vec\":[5,5]}}", "\"proposal_or_ref_type\":\"Reference\"",
                           "\"group_state\":\"Inactive\"", "\"resumption_secrets\":[[4,{\"secret\":",
                           "\"leaves\":[[0,{\"value\":"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  MlsGroup back = decode_group(text);
  EXPECT_EQ(encode_group(back), text);
  ASSERT_EQ(back.proposal_store.size(), queue.size());
  // Equal texts would not reveal a value that the writer leaves out. Comparing each proposal's
  // encoded bytes with the original does.
  for (size_t i = 0; i < queue.size(); ++i) {
    Writer x, y;
    queue[i].proposal.write(x);
    back.proposal_store[i].proposal.write(y);
    EXPECT_EQ(x.bytes(), y.bytes()) << i;
  }
  EXPECT_EQ(back.group.group_context.encode(), g.group.group_context.encode());
  EXPECT_EQ(back.group_state, GroupState::Inactive);
}

// These failures come from writing, not reading. There is no position in a text to report, so
// where the whole description is compared, line and column are 0.
TEST_F(StateCodec, ValuesTheEncodingCannotHold) {
  talk();
  const MlsGroup& g = b.state().mls_groups.at("g");
  // The messages give numbers in decimal: extension type 0x7777 appears as 30583. The two bytes
  // given as a lifetime are too few to be read as one, which shows that extension data is decoded
  // while it is written.
  const GroupChange cases[] = {
      {"a group waiting for its own commit", [](MlsGroup& x) { x.group_state = GroupState::PendingCommit; },
       "Error(\"key must be a string\", line: 0, column: 0)"},
      {"an extension type without a name", [](MlsGroup& x) { x.group.group_context.extensions = {{0x7777, {}}}; },
       "no name for extension type 30583"},
      {"extension data that does not read",
       [](MlsGroup& x) { x.group.group_context.extensions = {{kExtLifetime, {1, 2}}}; }, "does not decode"},
      {"a ciphersuite without a name", [](MlsGroup& x) { x.group.ciphersuite = 99; }, "no name for ciphersuite 99"},
      {"a short reference", [](MlsGroup& x) { x.group.message_secrets_store.past_epoch_trees = {{1, {}, {{0, {1}}}}}; },
       "a reference must be 16 bytes"},
  };
  expect_failures(g, cases, [](const MlsGroup& x) { return failure_of([&] { encode_group(x); }); });
}

// Writes commit records on their own, for a member's commit and for an external one that removes
// the member itself, and then places one inside a group document to see how the group reader
// answers.
TEST_F(StateCodec, PendingCommitRecords) {
  talk();
  const MlsGroup& g = b.state().mls_groups.at("g");
  PendingCommit pc;
  pc.commit.proposal_references = {Bytes(16, 1)};
  pc.commit.member.group_context = g.group.group_context;
  pc.commit.member.group_epoch_secrets = g.group.group_epoch_secrets;
  pc.commit.member.message_secrets = g.group.message_secrets_store.message_secrets;
  pc.commit.member.interim_transcript_hash = Bytes(32, 4);
  // Node and leaf numbers follow the two-member tree: three nodes, with B at leaf 1.
  pc.commit.member.staged_diff.own_leaf_index = 1;
  pc.commit.member.staged_diff.size = 3;
  // Index 10 is given before 2 on purpose. Sorted as text, "10" would come first, so the order
  // found below shows that indices are sorted as numbers.
  pc.commit.member.staged_diff.diff = {{10, g.group.tree.nodes[2]}, {2, TreeSyncNode{}}};
  std::string text = encode_pending_commit(pc, kCiphersuite, kVersionMls10);
  EXPECT_EQ(text.rfind("{\"PendingCommit\":{\"Member\":{\"staged_proposal_queue\":{\"proposal_references\":[{\"value\":"
                       "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}],\"queued_proposals\":{}},\"state\":{\"GroupMember\":",
                       0),
            0u);
  // Node indices are quoted keys in ascending order.
  EXPECT_NE(text.find("\"diff\":{\"diff\":{\"2\":{\"tree_hash\":null,\"node\":null},\"10\":{"), std::string::npos);
  EXPECT_NE(text.find(",\"commit_update_key_package\":null}}}"), std::string::npos);
  PendingCommit back = decode_pending_commit(text);
  // The ciphersuite and version are passed in on writing only; the reader gets nothing but the
  // text.
  EXPECT_EQ(encode_pending_commit(back, kCiphersuite, kVersionMls10), text);

  PendingCommit removed;
  removed.external = true;
  removed.commit.self_removed = true;
  removed.commit.removed_diff.size = 1;
  std::string r = encode_pending_commit(removed, kCiphersuite, kVersionMls10);
  EXPECT_NE(r.find("{\"PendingCommit\":{\"External\":"), std::string::npos);
  EXPECT_EQ(encode_pending_commit(decode_pending_commit(r), kCiphersuite, kVersionMls10), r);

  // A queue holding proposals cannot be written.
  pc.commit.queued_proposals = {g.proposal_store.empty() ? QueuedProposal{} : g.proposal_store[0]};
  // Any entry in the queue is enough for the refusal, even a default one. `text` was written
  // before the entry was added, so it is still a valid commit for the edits below.
  EXPECT_EQ(failure_of([&] { encode_pending_commit(pc, kCiphersuite, kVersionMls10); }),
            "Error(\"key must be a string\", line: 0, column: 0)");

  // A group document in that state is read through, then refused; a fault
  // inside the commit is named first.
  std::string group = encode_group(g);
  // The unit name is replaced by the whole `{"PendingCommit":...}` object, which is the form that
  // a state with content takes.
  std::string pending = edit(group, "\"group_state\":\"Operational\"", "\"group_state\":" + text);
  EXPECT_NE(failure_of([&] { decode_group(pending); }).find("waiting for the merge of its own commit"),
            std::string::npos);
  // The pattern with braces fits only the commit's queue, since the group's own proposal list is
  // written with square brackets. A key in that map would have to be a structure, so the string
  // "x" is refused there.
  std::string broken = edit(pending, "\"queued_proposals\":{}", "\"queued_proposals\":{\"x\":1}");
  EXPECT_NE(failure_of([&] { decode_group(broken); }).find("expected struct HashReference"), std::string::npos);
  // An index must be in its plain decimal form; a leading zero is refused even though the number
  // would be the same.
  std::string bad_index = edit(pending, "{\"2\":{", "{\"02\":{");
  EXPECT_NE(failure_of([&] { decode_group(bad_index); }).find("expected a node index"), std::string::npos);
}

// These groups can be written without a failure; it is the reader that compares sizes and indices
// after decoding, so that the engine does not index outside its lists.
TEST_F(StateCodec, StructureTheEngineIndexesIsChecked) {
  talk();
  const MlsGroup& g = b.state().mls_groups.at("g");
  // The starting group has two leaves and three nodes, n leaves taking 2n - 1. Removing a node
  // leaves an even number, own index 2 is just past leaves 0 and 1, and odd index 1 is a parent's
  // place where a leaf may not stand.
  const GroupChange cases[] = {
      {"secret tree shorter than its size",
       [](MlsGroup& x) { x.group.message_secrets_store.message_secrets.secret_tree.nodes.pop_back(); },
       "secret tree lists do not match its size"},
      {"ratchet list shorter than the size",
       [](MlsGroup& x) { x.group.message_secrets_store.message_secrets.secret_tree.application_sender_ratchets.pop_back(); },
       "secret tree lists do not match its size"},
      {"own index outside the tree",
       [](MlsGroup& x) { x.group.message_secrets_store.message_secrets.secret_tree.own_index = 2; },
       "secret tree lists do not match its size"},
      {"even number of tree nodes", [](MlsGroup& x) { x.group.tree.nodes.pop_back(); },
       "ratchet tree has no whole number of leaves"},
      {"own leaf outside the tree", [](MlsGroup& x) { x.group.tree.own_leaf_index = 5; }, "own leaf is not in the tree"},
      {"leaf in a parent's place", [](MlsGroup& x) { x.group.tree.nodes[1].node = x.group.tree.nodes[0].node; },
       "tree node 1 is misplaced"},
  };
  expect_failures(g, cases, [](const MlsGroup& x) {
    // Writing happens outside failure_of, so a failure there ends the test with an exception and
    // cannot be taken for the reader's refusal.
    std::string text = encode_group(x);
    return failure_of([&] { decode_group(text); });
  });
}

}  // namespace
}  // namespace zmls::test
