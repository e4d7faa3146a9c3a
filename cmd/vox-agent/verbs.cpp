/*
 * Carries out the agent's command verbs: sending text or a file, marking chats read, listing
 * chats, showing health, and the profile, join, direct, accept and decline commands. A verb that
 * talks to the node checks its words and flags first, then opens a link, turns chat words into ids
 * through the chat list where it needs one, and sends its frame. Answers leave as JSON, messages
 * for the user go through env.say, and the return value is the exit code. Once a link is open,
 * every way out closes it.
 */
#include "verbs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <istream>
#include <iterator>
#include <sstream>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/utf8.h"
#include "chats.h"
#include "readqueue.h"
#include "rerave/session/frame_limit.h"

namespace vox::agent {

// These name the kinds of refusal. namedError pairs one with the wording for the user, so callers
// can tell the kinds apart without comparing text.
const Error ErrNoProfileName = Error::New("no profile name");
const Error ErrNoInviteLink = Error::New("no invite link");
const Error ErrNoAddressee = Error::New("direct: no addressee");
const Error ErrNotADID = Error::New("direct: address is not a DID");
const Error ErrNotAFile = Error::New("not a file");

namespace {

using agentclient::Emit;
using agentclient::namedError;

// Words before the first that begins with a hyphen, and the rest for the flags.
std::pair<std::vector<std::string>, std::vector<std::string>> splitWords(
    const std::vector<std::string>& words) {
  // An empty word has no first character to look at, so it is tested first and counts as a name.
  // {"a", "b", "-lang", "en"} splits into {"a", "b"} and {"-lang", "en"}.
  size_t i = 0;
  while (i < words.size() && (words[i].empty() || words[i][0] != '-')) ++i;
  return {std::vector<std::string>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i)),
          std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end())};
}

// Parses the flags; on a bad one the parser's message and the flag list.
bool parseFlags(flags::FlagSet& fs, const std::vector<std::string>& args, std::string* text) {
  // Callers that pass no text still get false; only the explanation is lost.
  Error e = fs.Parse(args);
  if (!e) return true;
  if (text != nullptr) *text = e.text() + "\n" + fs.Usage();
  return false;
}

// Words after a verb's flags that nothing reads.
std::string unusedText(const std::string& verb, const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return Sprintf("%s: not used: %s", verb, joined);
}

// Closes the connection but leaves the object with its unique_ptr, so raw pointers to the client
// stay valid until the caller's link goes out of scope.
void closeLink(std::unique_ptr<agentclient::client>& link) {
  if (link) link->Close();
}

}  // namespace

// Reports a failure twice, as a JSON object for programs and as a message for people, and returns
// 1 so that callers can return its result directly. runSay, runRead and runChats use it when the
// link or the chat list fails; the other verbs only print the message.
int failRun(const verbEnv& env, const Error& e) {
  json::Value v = json::Value::MakeObject();
  v.Set("err", "client_failed");
  v.Set("code", "client_failed");
  v.Set("message", e.text());
  Emit(v);
  env.say("[vox-agent] " + e.text());
  return 1;
}

// Takes the chat from the first word and the text from the input stream, sends it, then marks that
// chat read. Wrong words, an empty or oversized text and an unknown chat give 2, failures of the
// link or the node give 1.
int runSay(const verbEnv& env, const std::vector<std::string>& words, std::istream& in) {
  if (words.empty()) {
    env.say("chat not named");
    return 2;
  }
  flags::FlagSet fs("say");
  std::string reply, format;
  fs.String("reply", &reply, "", "id of the line being replied to");
  // The hyphen is not a format of its own: it keeps the format field out of the frame.
  fs.String("format", &format, "md", "text markup: md, adoc, html, or - for plain text");
  std::string flagText;
  if (!parseFlags(fs, std::vector<std::string>(words.begin() + 1, words.end()), &flagText)) {
    env.say(flagText);
    return 2;
  }
  // Text typed as an argument lands here and is refused, with a hint to pipe it in, before the
  // input is read.
  if (!fs.Args().empty()) {
    env.say("[vox-agent] " + unusedText("say", fs.Args()) +
            " (the text comes on standard input: echo text | vox-agent say <chat>)");
    return 2;
  }
  // Reads to the end of the input, so it waits until the writer closes it. The extra parentheses
  // keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return failRun(env, Error::New("standard input not read"));
  // Trimming only decides whether there is anything to send. The text itself keeps its spaces and
  // loses just its trailing newlines: "  hi\n\n" goes out as "  hi".
  if (TrimSpace(text).empty()) {
    env.say("text is empty: nothing to send");
    return 2;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  {
    // The node reads no frame over its limit: say so before dialling.
    json::Value probe = json::Value::MakeObject();
    probe.Set("do", "send");
    // The chat stands as typed, because its id is not known before dialling. The measured size is
    // therefore close to that of the real frame, not equal to it.
    probe.Set("chat", words[0]);
    probe.Set("text", text);
    // A 13-digit number, 1099511627776, so that a tag has its room in the measured size. The shift
    // needs the 64-bit type, since an int has too few bits for it.
    probe.Set("tag", int64_t{1} << 40);
    if (!reply.empty()) probe.Set("replyTo", reply);
    if (format != "-") probe.Set("format", format);
    auto plain = json::Marshal(probe);
    // The limit applies to the sealed frame, which is why the plain size is converted first. If
    // marshalling fails, the check is skipped and the run goes on to the link.
    if (plain.ok() && agentclient::sealedSize(plain->size()) > kFacadeFrameLimit) {
      env.say(Sprintf("[vox-agent] say: the text is %d bytes; a frame to the node holds at most "
                      "%d MiB (about %d MiB of plain text): nothing was sent",
                      static_cast<int64_t>(text.size()),
                      static_cast<int64_t>(kFacadeFrameLimit >> 20),
                      static_cast<int64_t>((kFacadeFrameLimit >> 20) * 3 / 4)));
      return 2;
    }
  }

  auto link = env.open();
  if (!link.ok()) return failRun(env, link.error());
  auto list = chatsOf(**link);
  if (!list.ok()) {
    closeLink(*link);
    return failRun(env, list.error());
  }
  auto chat = chatFor("say", *list, words[0]);
  if (!chat.ok()) {
    env.say("[vox-agent] " + chat.error().text());
    closeLink(*link);
    return 2;
  }
  json::Value frame = json::Value::MakeObject();
  frame.Set("do", "send");
  frame.Set("chat", chat->id);
  frame.Set("text", text);
  if (!reply.empty()) frame.Set("replyTo", reply);
  if (format != "-") frame.Set("format", format);
  // On a refusal the run ends here, so a chat is not marked read for a message that was not
  // accepted.
  auto answer = (*link)->Do(std::move(frame));
  if (!answer.ok()) {
    env.say("[vox-agent] " + answer.error().text());
    closeLink(*link);
    return 1;
  }
  // Emitted before the marking, so the node's answer is reported even when marking fails.
  Emit(*answer);
  // The lambda below borrows this pointer, so markPending has to finish before the link is closed.
  agentclient::client* c = link->get();
  auto marked = markPending([c](json::Value f) { return c->Do(std::move(f)); }, env.queue,
                            {chat->id});
  // A failed marking is only mentioned and the code stays 0: the message is already sent, and a
  // caller that retries on failure would send it twice.
  if (!marked.ok()) env.say("[vox-agent] " + marked.error().text());
  closeLink(*link);
  return 0;
}

// Marks the named chats read. With no words the chat list is not fetched and markPending receives
// an empty id list. All words are resolved before anything is marked, so one unknown chat leaves
// the others untouched; that case returns 1 here, not 2 as in runSay.
int runRead(const verbEnv& env, const std::vector<std::string>& words) {
  auto link = env.open();
  if (!link.ok()) return failRun(env, link.error());
  std::vector<std::string> ids;
  if (!words.empty()) {
    auto list = chatsOf(**link);
    if (!list.ok()) {
      closeLink(*link);
      return failRun(env, list.error());
    }
    for (const std::string& w : words) {
      auto chat = chatFor("read", *list, w);
      if (!chat.ok()) {
        env.say("[vox-agent] " + chat.error().text());
        closeLink(*link);
        return 1;
      }
      ids.push_back(chat->id);
    }
  }
  agentclient::client* c = link->get();
  auto marked =
      markPending([c](json::Value f) { return c->Do(std::move(f)); }, env.queue, ids);
  closeLink(*link);
  if (!marked.ok()) {
    env.say("[vox-agent] " + marked.error().text());
    return 1;
  }
  json::Value v = json::Value::MakeObject();
  v.Set("read", *marked);
  Emit(v);
  return 0;
}

int runChats(const verbEnv& env) {
  auto link = env.open();
  if (!link.ok()) return failRun(env, link.error());
  auto list = chatsOf(**link);
  // The link is not needed past this point, as the rows are already held in list. An empty list
  // emits nothing and still returns 0.
  closeLink(*link);
  if (!list.ok()) return failRun(env, list.error());
  for (const chatRow& c : *list) {
    json::Value v = json::Value::MakeObject();
    v.Set("chat", c.ID);
    v.Set("title", c.Title);
    Emit(v);
  }
  return 0;
}

// Gets its answer from the ask function and opens no link itself.
int runHealth(const verbEnv& env, const std::function<Result<health>()>& ask) {
  auto h = ask();
  if (!h.ok()) {
    env.say("[vox-agent] " + h.error().text());
    return 1;
  }
  std::string line;
  // The line is built in full before printing, so a failed write leaves no partial output.
  if (Error e = json::Write(h->toJSON(), &line)) {
    env.say("[vox-agent] " + e.text());
    return 1;
  }
  env.print(line);
  return 0;
}

// Turns a verb and its words into the frame for the node without touching the network, so mistakes
// are found before a link is opened. flagText is filled only when the flags do not parse; other
// refusals are told by the returned error alone.
Result<json::Value> commandFrame(const std::string& verb, const std::vector<std::string>& words,
                                 std::string* flagText) {
  json::Value f = json::Value::MakeObject();
  if (verb == "accept" || verb == "decline") {
    // These two verbs take no flags, so a word with a hyphen is taken as the id. accept with k1
    // gives {"do":"knock.accept","id":"k1"}.
    if (words.size() != 1 || words[0].empty()) {
      return Errorf("%s: name one knock id (knocks shows them)", verb);
    }
    f.Set("do", "knock." + verb);
    f.Set("id", words[0]);
    return f;
  }
  auto [named, flagArgs] = splitWords(words);
  flags::FlagSet fs(verb);
  std::string lang, secret, text, name;
  // Flags are registered per verb, so one that belongs to another verb is refused as a bad flag.
  if (verb == "profile") fs.String("lang", &lang, "", "avatar language: ru, en, es");
  if (verb == "join") {
    fs.String("secret", &secret, "", "password of a password-protected invite");
  }
  if (verb == "direct") {
    fs.String("text", &text, "", "note that arrives with the knock");
    fs.String("name", &name, "", "name of the direct chat");
  }
  if (!parseFlags(fs, flagArgs, flagText)) return Errorf("%s: bad flag", verb);
  // Names must come before flags. In "profile -lang ru North" the last word is left over and
  // refused, not taken as the name.
  if (!fs.Args().empty()) return Error::New(unusedText(verb, fs.Args()));
  if (verb == "profile") {
    // A profile name may span several words without quotes: North Star becomes "North Star".
    // Trimming comes before the empty check, so a name made of spaces is refused as well.
    std::string joined;
    for (const std::string& w : named) joined += (joined.empty() ? "" : " ") + w;
    const std::string trimmed(TrimSpace(joined));
    if (trimmed.empty()) return namedError(ErrNoProfileName, "profile: name the profile");
    f.Set("do", "profile.create");
    f.Set("name", trimmed);
    // An empty optional flag leaves its field out, so giving "" is the same as not giving the
    // flag.
    if (!lang.empty()) f.Set("lang", lang);
    return f;
  }
  if (verb == "join") {
    if (named.size() != 1) return namedError(ErrNoInviteLink, "join: name one invite link");
    f.Set("do", "chat.join");
    f.Set("invite", named[0]);
    if (!secret.empty()) f.Set("password", secret);
    return f;
  }
  if (verb == "direct") {
    if (named.size() != 1) {
      return namedError(ErrNoAddressee,
                        "direct: name one DID to knock (get members <chat> shows them)");
    }
    // Checks the prefix alone, case-sensitively; the rest of the address goes to the node as
    // typed.
    if (named[0].rfind("did:", 0) != 0) {
      return namedError(ErrNotADID,
                        "direct: address is a DID, not a name (get members <chat> shows them)");
    }
    f.Set("do", "knock.send");
    f.Set("to", named[0]);
    // Set without asking: running the verb counts as the user's confirmation.
    f.Set("confirmed", true);
    if (!text.empty()) f.Set("text", text);
    if (!name.empty()) f.Set("name", name);
    return f;
  }
  // Reached only by a verb without a branch above. If such a verb came with flags, the bad flag
  // was reported first, since none were registered for it.
  return Errorf("%s is no command verb", verb);
}

// Sends a file by its path: the frame carries no file contents. The order of checks decides which
// mistake is reported first: words, flags, link, chat, and only then the file.
int runSendFile(const verbEnv& env, const std::vector<std::string>& words, const std::string& cwd) {
  auto [named, flagArgs] = splitWords(words);
  if (named.size() != 2) {
    env.say("send-file: name the chat and the file path");
    return 2;
  }
  flags::FlagSet fs("send-file");
  std::string caption;
  fs.String("text", &caption, "", "caption next to the file");
  std::string flagText;
  if (!parseFlags(fs, flagArgs, &flagText)) {
    env.say(flagText);
    return 2;
  }
  if (!fs.Args().empty()) {
    env.say("[vox-agent] " + unusedText("send-file", fs.Args()));
    return 2;
  }
  // Required even when the path given is absolute.
  if (cwd.empty()) {
    env.say("[vox-agent] the working directory is unknown");
    return 1;
  }
  auto link = env.open();
  if (!link.ok()) {
    env.say("[vox-agent] " + link.error().text());
    return 1;
  }
  auto list = chatsOf(**link);
  if (!list.ok()) {
    env.say("[vox-agent] " + list.error().text());
    closeLink(*link);
    return 1;
  }
  auto chat = chatFor("send-file", *list, named[0]);
  if (!chat.ok()) {
    env.say("[vox-agent] " + chat.error().text());
    closeLink(*link);
    return 2;
  }
  std::filesystem::path path(named[1]);
  // The path is made absolute because a relative one has meaning only in this caller's directory.
  // The cleanup is purely textual and follows no links: with cwd /home/u, ../a/./b.txt becomes
  // /home/a/b.txt.
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  const std::string abs = path.lexically_normal().string();
  struct stat st {};
  Error bad;
  // stat follows symbolic links, so a link to a directory is refused like the directory itself.
  if (::stat(abs.c_str(), &st) != 0) {
    bad = Errorf("send-file: %w", PathError("stat", abs, errno));
  } else if (S_ISDIR(st.st_mode)) {
    bad = namedError(ErrNotAFile, Sprintf("send-file: %s is a directory, not a file", abs));
  }
  if (bad) {
    env.say("[vox-agent] " + bad.text());
    closeLink(*link);
    return 2;
  }
  json::Value frame = json::Value::MakeObject();
  frame.Set("do", "file.send");
  frame.Set("chat", chat->id);
  json::Value att = json::Value::MakeObject();
  att.Set("path", abs);
  // Only the last part of the path is given as the name: /home/a/b.txt is sent as b.txt.
  att.Set("name", std::filesystem::path(abs).filename().string());
  json::Value atts = json::Value::MakeArray();
  atts.Append(std::move(att));
  frame.Set("attachments", std::move(atts));
  if (!caption.empty()) frame.Set("text", caption);
  auto answer = (*link)->Do(std::move(frame));
  closeLink(*link);
  if (!answer.ok()) {
    env.say("[vox-agent] " + answer.error().text());
    return 1;
  }
  Emit(*answer);
  return 0;
}

// An empty result means there are no special words for the code, and runCommand then falls back to
// the error's own text.
std::string joinRefusalWords(std::string_view code) {
  if (code == "bad_password") return "the invite's password does not fit: give it with -secret";
  if (code == "invite_foreign") return "this personal invite was issued to someone else";
  if (code == "invite_expired") return "the invite has expired: ask for a new one";
  if (code == "join_failed") {
    return "the node could not join the chat by this invite (its log names the reason)";
  }
  return "";
}

// Builds the frame with commandFrame, sends it and emits the answer. Words that make no frame give
// 2 before any link is opened; link failures and refusals give 1.
int runCommand(const verbEnv& env, const std::string& verb, const std::vector<std::string>& words) {
  std::string flagText;
  auto frame = commandFrame(verb, words, &flagText);
  if (!frame.ok()) {
    // For a bad flag the parser's message and the flag list come first, then the short error.
    if (!flagText.empty()) env.say(flagText);
    env.say("[vox-agent] " + frame.error().text());
    return 2;
  }
  auto link = env.open();
  if (!link.ok()) {
    env.say("[vox-agent] " + link.error().text());
    return 1;
  }
  // Do can put the node's refusal here. The object checks below cover failures that leave nothing
  // in it, and code and message point into it, so it must outlive them.
  json::Value refusal;
  auto answer = (*link)->Do(std::move(*frame), &refusal);
  closeLink(*link);
  if (!answer.ok()) {
    // The node keeps a join's reason in its log and answers with a code
    // alone: say in plain words what the code means.
    const json::Value* code = refusal.IsObject() ? refusal.Find("code") : nullptr;
    const json::Value* message = refusal.IsObject() ? refusal.Find("message") : nullptr;
    // A missing, non-string or empty message counts as silent. When the node did send a message,
    // it takes precedence over the local wording.
    const bool silent = message == nullptr || !message->IsString() || message->str().empty();
    // This local hides the parameter of the same name. It is non-empty only if code is a string,
    // which is what makes reading code->str() in the last message valid.
    std::string words = verb == "join" && silent && code != nullptr && code->IsString()
                            ? joinRefusalWords(code->str())
                            : std::string();
    // A node has one profile: "profile" makes it, "profile.name" renames.
    if (verb == "profile" && code != nullptr && code->IsString() &&
        code->str() == "identity_present") {
      // The existing name is optional: with {"present":{"name":"x"}} the message adds ("x"),
      // without it the parentheses vanish too.
      const json::Value* present = refusal.Find("present");
      const std::string name =
          present != nullptr && present->IsObject() ? std::string(present->GetString("name")) : "";
      env.say(Sprintf("[vox-agent] the node has a profile already%s: profile only makes the first "
                      "one; to rename it send {\"do\":\"profile.name\",\"name\":\"…\"} on the "
                      "line bridge",
                      name.empty() ? std::string() : Sprintf(" (%q)", name)));
      return 1;
    }
    env.say("[vox-agent] " + (words.empty() ? answer.error().text()
                                            : Sprintf("the node refused (%s): %s",
                                                      code->str(), words)));
    return 1;
  }
  Emit(*answer);
  return 0;
}

}  // namespace vox::agent
