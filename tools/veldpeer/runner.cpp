/*
 * Runs a parsed script against one link and turns the outcome into an exit code. Execute carries
 * out a single statement and RunBlock a list of them; if and repeat hand their bodies back to
 * RunBlock, so nested blocks recurse. Sending queues the command a reply is due for, and ReadReply
 * takes the oldest one off that queue to learn which layout the next reply has, so replies are
 * matched to requests purely by order. Variables, the read timeout and the framing mode belong to
 * the runner and carry over between statements. The first outcome other than Continue unwinds the
 * whole run.
 */
#include "tools/veldpeer/runner.h"

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_map>

namespace veldpeer {
namespace {

// Continue is the one value that lets the run go on. Ended comes from an end statement and counts
// as success in Run. Failed and BadScript have already been reported when they are returned, so
// callers just pass them up.
enum class TOutcome { Continue, Ended, Failed, BadScript };

// Command is null when no known command stands behind the reply: the queue was empty, or the tag
// sent was unknown. Data begins at the result byte; the 2-byte count is left out.
struct TReply {
  const TCommandInfo* Command = nullptr;
  std::string Data;
};

// Whether the request a send statement builds is the same every time: no value names a variable.
bool BuildsTheSameRequest(const TStatement& statement) {
  for (const TScriptValue& value : statement.Values) {
    if (value.Source == TScriptValue::TSource::Variable) return false;
    // Numbers and hex bytes are fixed once the script is parsed, so only text needs a look inside.
    // "abc$n" has a literal piece and a piece naming n, and the second makes the request vary.
    if (value.Source != TScriptValue::TSource::Text) continue;
    for (const TTextPiece& piece : value.Text)
      if (!piece.Variable.empty()) return false;
  }
  return true;
}

std::string CommandName(const TCommandInfo* command) {
  return command != nullptr ? std::string(command->Name) : std::string("the request");
}

class TRunner {
 public:
  // The link and the options are held by reference and must outlive the runner. The variables
  // become its own, so captures and sets do not reach the caller.
  TRunner(TPeerLink& link, TVariables variables, const TRunOptions& options)
      : link_(link),
        variables_(std::move(variables)),
        options_(options),
        timeout_ms_(options.TimeoutMs) {}

  int Run(const TScript& script) {
    const TOutcome outcome = RunBlock(script.Statements);
    if (outcome == TOutcome::Failed) return EXIT_FAILED;
    if (outcome == TOutcome::BadScript) return EXIT_BAD_USE;
    // Continue and Ended both arrive here, so a script that stops early at an end statement is a
    // success too, with the counts of what ran until then.
    if (options_.Trace) {
      Report("veldpeer: " + options_.ScriptName + ": " + std::to_string(sent_) +
             " requests sent, " + std::to_string(received_) +
             " replies read, every expectation held");
    }
    return EXIT_HELD;
  }

 private:
  void Report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), options_.Report);
    std::fputc('\n', options_.Report);
    // Flushing after each line keeps the report complete up to the current statement, even when
    // the process is killed during a long wait.
    std::fflush(options_.Report);
  }

  std::string Where(const TStatement& statement) const {
    return options_.ScriptName + ":" + std::to_string(statement.Line) + ": ";
  }

  TOutcome Fail(const TStatement& statement, const std::string& expected, const std::string& came) {
    Report("veldpeer: " + Where(statement) + "expected " + expected + ", came " + came);
    return TOutcome::Failed;
  }

  TOutcome Bad(const TStatement& statement, const std::string& message) {
    Report("veldpeer: " + Where(statement) + "bad script: " + message);
    return TOutcome::BadScript;
  }

  TOutcome RunBlock(const std::vector<TStatement>& statements) {
    for (const TStatement& statement : statements) {
      // An outcome other than Continue skips the rest of this list and, passed up through If and
      // the repeat loop, the rest of each enclosing list as well.
      const TOutcome outcome = Execute(statement);
      if (outcome != TOutcome::Continue) return outcome;
    }
    return TOutcome::Continue;
  }

  // Reads the optional number at the given index of a statement; a missing one yields the
  // fallback. The parser has already refused negative literals, but a variable's value is known
  // only now, so the range is checked again here.
  bool Count(const TStatement& statement, size_t index, int64_t fallback, int64_t& value,
             std::string& error) {
    if (statement.Values.size() <= index) {
      value = fallback;
      return true;
    }
    if (!EvaluateNumber(statement.Values[index], variables_, value, error)) return false;
    // The upper bound is the largest 32-bit signed value, so callers can cast the result to int
    // without changing it.
    if (value < 0 || value > 0x7FFFFFFF) {
      error = std::to_string(value) + " is not a count or time of 0 or more";
      return false;
    }
    return true;
  }

  // Words what arrived in place of the expected bytes. Bytes read before the link ended or the
  // time ran out are added, cut to 16 in hex, so a partial reply can be told from silence.
  std::string Came(TReadResult result, const std::string& bytes, int timeout_ms) const {
    std::string came;
    switch (result) {
      case TReadResult::Eof: came = "the end of the link"; break;
      case TReadResult::Timeout:
        came = "nothing more within " + std::to_string(timeout_ms) + " ms";
        break;
      case TReadResult::Error: came = "a broken link (" + link_.LastError() + ")"; break;
      case TReadResult::Ok: came = "bytes"; break;
    }
    if (!bytes.empty())
      came += " after " + std::to_string(bytes.size()) + " bytes [" + HexBytes(bytes, 16) + "]";
    return came;
  }

  // Takes the oldest pending command, reads the 2-byte count, then that many data bytes. With
  // nothing pending it still reads, and the reply then has a null Command and just the result byte
  // as its known layout.
  TOutcome ReadReply(const TStatement& statement, TReply& reply) {
    reply.Command = nullptr;
    if (!pending_.empty()) {
      reply.Command = pending_.front();
      pending_.pop_front();
    }
    const std::string what = "a reply to " + CommandName(reply.Command);
    std::string header;
    TReadResult result = link_.Read(2, header, timeout_ms_);
    if (result != TReadResult::Ok) return Fail(statement, what, Came(result, header, timeout_ms_));
    // The bytes are made unsigned first, because a plain char may be negative and would spoil the
    // sum. The count is little-endian: 06 01 means 6 + 256 = 262.
    const size_t count = static_cast<uint8_t>(header[0]) | (static_cast<uint8_t>(header[1]) << 8);
    // Under strict framing a count of 7 fails for being odd and 4 for being too small, before any
    // data is read. Under lax framing each count the two bytes can express is accepted.
    if (strict_ && (count < MIN_REPLY_SIZE || count % 2 != 0 || count > MAX_PACKET_SIZE)) {
      return Fail(statement, what + " with an even size of 6 to 512",
                  "the size " + std::to_string(count));
    }
    reply.Data.clear();
    result = link_.Read(count, reply.Data, timeout_ms_);
    if (result != TReadResult::Ok) {
      return Fail(statement, what + " of " + std::to_string(count) + " bytes",
                  Came(result, reply.Data, timeout_ms_));
    }
    ++received_;
    if (options_.Trace) Report("< " + DescribeReply(reply.Command, reply.Data));
    // Kept for print-reply, which can show the latest reply again without reading from the link.
    last_ = reply;
    have_last_ = true;
    return TOutcome::Continue;
  }

  TOutcome Send(const TStatement& statement) {
    // A request without variables is framed once, on its first send, and reused in a repeat.
    auto [built, first] = constant_requests_.try_emplace(&statement);
    // The cache is keyed by the statement's address, so the script must stay in place while it
    // runs. A statement with variables has an entry without a value and is therefore built afresh
    // on each pass.
    if (!first && built->second) return Transmit(statement, *built->second, statement.Command);
    std::string error;
    if (!BuildRequest(statement, variables_, data_, error)) return Bad(statement, error);
    if (!FramePacket(data_, packet_)) return Bad(statement, "the request is too long for a packet");
    if (first && BuildsTheSameRequest(statement)) built->second = packet_;
    return Transmit(statement, packet_, statement.Command);
  }

  // The common end of send and send-raw. The trace line is written before the bytes go out, so a
  // request whose write fails still shows in the trace.
  TOutcome Transmit(const TStatement& statement, const std::string& bytes,
                    const TCommandInfo* command) {
    if (link_.SendingClosed()) return Bad(statement, "a send after 'close'");
    if (options_.Trace) Report("> " + CommandName(command) + " [" + HexBytes(bytes) + "]");
    std::string error;
    if (!link_.Write(bytes, error))
      return Fail(statement, "to send " + CommandName(command), error);
    ++sent_;
    return TOutcome::Continue;
  }

  TOutcome SendRaw(const TStatement& statement) {
    const std::string& bytes = statement.HexBytes;
    // Each whole packet in the bytes is a request whose reply the next expectations read.
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
      const size_t count =
          static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
      // A count of 0 has no tag to look up, and a packet cut off at the end cannot be expected to
      // get a reply. For 01 00 07 02 00 09 the first packet is whole with tag 7; the second claims
      // 2 bytes but has 1, so the walk stops. All six bytes are still sent.
      if (count == 0 || at + 2 + count > bytes.size()) break;
      const TCommandInfo* command = FindCommandByTag(static_cast<uint8_t>(bytes[at + 2]));
      // An unknown tag is taken to be answered and queued as null, which keeps the later replies
      // lined up with their requests.
      if (command == nullptr || command->Answered) pending_.push_back(command);
      at += 2 + count;
    }
    return Transmit(statement, bytes, nullptr);
  }

  TOutcome Expect(const TStatement& statement) {
    TReply reply;
    if (TOutcome o = ReadReply(statement, reply); o != TOutcome::Continue) return o;
    // The reply's own layout supplies the kinds and names, and a kind written in the script
    // overrides it at that position. Because fields have no gaps, a 4-byte l: in place of a 2-byte
    // integer moves the fields after it by 2 bytes.
    const std::vector<TFieldLayout> base = ReplyLayout(reply.Command);
    std::vector<TFieldLayout> layout;
    // Only as many fields are decoded as the statement has values, so fields left off the end of
    // the line go unchecked.
    for (size_t i = 0; i < statement.Values.size(); ++i) {
      const TScriptValue& value = statement.Values[i];
      if (!value.Kind && i >= base.size()) {
        return Bad(statement, "value " + std::to_string(i + 1) + " is beyond the layout of " +
                                  CommandName(reply.Command) +
                                  "'s reply: give its kind (b: i: l: s: x:)");
      }
      layout.push_back(value.Kind
                           ? TFieldLayout{*value.Kind, i < base.size() ? base[i].Name : "field"}
                           : base[i]);
    }
    const std::vector<TDecodedField> fields = DecodeFields(reply.Data, layout);
    // The texts of a failure are made only when one happens: a long run checks many replies.
    const auto reply_text = [&] { return " (reply " + HexBytes(reply.Data, 24) + ")"; };
    for (size_t i = 0; i < fields.size(); ++i) {
      const TScriptValue& value = statement.Values[i];
      const TDecodedField& field = fields[i];
      const auto name = [&] { return CommandName(reply.Command) + " " + std::string(field.Name); };
      const bool numeric = KindWidth(field.Kind) != 0;
      std::string error;
      if (value.Source == TScriptValue::TSource::Capture ||
          value.Source == TScriptValue::TSource::Any) {
        if (!field.Present) return Fail(statement, name(), "a reply without it" + reply_text());
        if (value.Source == TScriptValue::TSource::Capture) {
          // Stored at once, so a later value on the same line can already use the captured
          // variable.
          variables_[value.Name] =
              numeric ? TValue::OfNumber(field.Number) : TValue::OfBytes(field.Bytes);
        }
        continue;
      }
      if (numeric) {
        int64_t want = 0;
        if (!EvaluateNumber(value, variables_, want, error))
          return Bad(statement, name() + ": " + error);
        if (!NumberFits(field.Kind, want)) {
          return Bad(statement, std::to_string(want) + " does not fit in " + name() + ", " +
                                    KindPhrase(field.Kind));
        }
        std::string want_bytes;
        AppendNumber(want_bytes, field.Kind, want);
        // The encoded bytes are compared, not the numbers, so that signed and unsigned spellings
        // both match. An integer field holding ff ff decodes to -1, yet a script that expects
        // 65535 encodes the same two bytes and passes.
        if (field.Present && want_bytes == field.Bytes) continue;
        const auto shown = [&](int64_t number) {
          std::string text = std::to_string(number);
          // Only the first field is the result byte, so only there does a number get a result name
          // beside it.
          const std::string_view result_name =
              i == 0 ? ResultName(static_cast<uint8_t>(number)) : std::string_view();
          if (!result_name.empty()) text += " (" + std::string(result_name) + ")";
          return text;
        };
        if (!field.Present)
          return Fail(statement, name() + " " + shown(want), "a reply without it" + reply_text());
        return Fail(statement, name() + " " + shown(want), shown(field.Number) + reply_text());
      } else {
        std::string want;
        if (!EvaluateBytes(value, variables_, want, error))
          return Bad(statement, name() + ": " + error);
        if (!field.Present)
          return Fail(statement, name() + " " + QuoteBytes(want),
                      "a reply without it" + reply_text());
        // Raw bytes need only match as a prefix, since the server may pad the reply with filler
        // after them. A link string carries its own count and must match in full.
        const bool same = field.Kind == TFieldKind::Raw
                              ? std::string_view(field.Bytes).starts_with(want)
                              : field.Bytes == want;
        if (!same)
          return Fail(statement, name() + " " + QuoteBytes(want),
                      QuoteBytes(field.Bytes) + reply_text());
      }
    }
    return TOutcome::Continue;
  }

  // Boot bytes have no packet count around them, so they are read straight from the link and leave
  // the queue of pending requests alone.
  TOutcome Boot(const TStatement& statement) {
    int64_t count = 0;
    std::string error;
    if (!Count(statement, 0, 0, count, error)) return Bad(statement, error);
    std::string bytes;
    const TReadResult result = link_.Read(static_cast<size_t>(count), bytes, timeout_ms_);
    if (result != TReadResult::Ok) {
      return Fail(statement, std::to_string(count) + " boot bytes",
                  Came(result, bytes, timeout_ms_));
    }
    return TOutcome::Continue;
  }

  TOutcome BootFile(const TStatement& statement) {
    std::string path, error;
    if (!ExpandText(statement.Text, variables_, path, error)) return Bad(statement, error);
    std::ifstream file(path, std::ios::binary);
    if (!file) return Bad(statement, "cannot read the boot file " + path);
    const std::string want((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (file.bad()) return Bad(statement, "cannot read the boot file " + path);
    std::string bytes;
    const TReadResult result = link_.Read(want.size(), bytes, timeout_ms_);
    // Contents are compared before the read result is looked at, so a wrong byte is reported ahead
    // of a short read. If 300 of 1000 bytes arrive and byte 12 differs, the message names byte 12,
    // counted from 0, instead of the missing 700.
    size_t differ = 0;
    while (differ < bytes.size() && bytes[differ] == want[differ]) ++differ;
    if (differ < bytes.size()) {
      return Fail(statement,
                  "the bytes of " + path + " (byte " + std::to_string(differ) + " " +
                      HexBytes(want.substr(differ, 1)) + ")",
                  HexBytes(bytes.substr(differ, 1)));
    }
    if (result != TReadResult::Ok) {
      return Fail(statement, "the " + std::to_string(want.size()) + " bytes of " + path,
                  Came(result, bytes, timeout_ms_));
    }
    return TOutcome::Continue;
  }

  // Turns one side of an if into a value. Bytes in a variable become a number when they read as
  // one; quoted text stays bytes.
  bool Operand(const TScriptValue& value, TValue& out, std::string& error) {
    if (value.Source == TScriptValue::TSource::Number) {
      out = TValue::OfNumber(value.Number);
      return true;
    }
    if (value.Source == TScriptValue::TSource::Variable) {
      const auto found = variables_.find(value.Name);
      if (found == variables_.end()) {
        error = "$" + value.Name + " is not set yet";
        return false;
      }
      out = found->second;
      int64_t number = 0;
      if (!out.IsNumber && EvaluateNumber(value, variables_, number, error))
        out = TValue::OfNumber(number);
      // A variable that does not read as a number is fine here and stays text, so the message from
      // the attempt is dropped.
      error.clear();
      return true;
    }
    std::string bytes;
    if (!EvaluateBytes(value, variables_, bytes, error)) return false;
    out = TValue::OfBytes(bytes);
    return true;
  }

  TOutcome If(const TStatement& statement) {
    TValue left, right;
    std::string error;
    if (!Operand(statement.Values[0], left, error) || !Operand(statement.Values[1], right, error)) {
      return Bad(statement, error);
    }
    int order;
    // Numbers are compared as such only when both sides are numbers. With n holding the bytes 10,
    // $n < 9 compares 10 with 9 and is false, but $n < "9" compares text, where 1 sorts before 9,
    // and is true.
    if (left.IsNumber && right.IsNumber) {
      order = left.Number < right.Number ? -1 : left.Number > right.Number ? 1 : 0;
    } else {
      const int c = left.Text().compare(right.Text());
      order = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    const std::string& op = statement.Name;
    // The last arm stands for >=. It relies on the parser letting through just the six operators.
    const bool holds = op == "=="   ? order == 0
                       : op == "!=" ? order != 0
                       : op == "<"  ? order < 0
                       : op == "<=" ? order <= 0
                       : op == ">"  ? order > 0
                                    : order >= 0;
    // Without an else the other body is empty, and running an empty list gives Continue.
    return RunBlock(holds ? statement.Body : statement.ElseBody);
  }

  TOutcome Execute(const TStatement& statement) {
    std::string error, text;
    int64_t n = 0;
    switch (statement.Op) {
      case TOp::Boot: return Boot(statement);
      case TOp::BootFile: return BootFile(statement);
      case TOp::Send: {
        const TOutcome o = Send(statement);
        if (o == TOutcome::Continue &&
            (statement.Command == nullptr || statement.Command->Answered)) {
          // Queued after a successful write, and only for a command that gets an answer. Queuing
          // one that ends the server would give the next reply the wrong layout.
          pending_.push_back(statement.Command);
        }
        return o;
      }
      case TOp::SendRaw: return SendRaw(statement);
      case TOp::Expect: return Expect(statement);
      case TOp::ExpectHex: {
        TReply reply;
        if (TOutcome o = ReadReply(statement, reply); o != TOutcome::Continue) return o;
        // A prefix is enough, so the script need not spell out the filler that pads the reply.
        if (!std::string_view(reply.Data).starts_with(statement.HexBytes)) {
          return Fail(statement, "reply bytes " + HexBytes(statement.HexBytes),
                      HexBytes(reply.Data));
        }
        return TOutcome::Continue;
      }
      case TOp::ExpectSize: {
        if (!Count(statement, 0, 0, n, error)) return Bad(statement, error);
        TReply reply;
        const bool was_strict = strict_;
        strict_ = false;  // the size itself is what this line checks
        const TOutcome o = ReadReply(statement, reply);
        // Restored before the outcome is looked at, so the switch covers this one read and no
        // later one.
        strict_ = was_strict;
        if (o != TOutcome::Continue) return o;
        if (static_cast<int64_t>(reply.Data.size()) != n) {
          return Fail(statement, "a reply of size " + std::to_string(n),
                      "the size " + std::to_string(reply.Data.size()));
        }
        return TOutcome::Continue;
      }
      case TOp::Recv: {
        TReply reply;
        // The reply is dropped unchecked apart from its framing, but it leaves the queue and
        // becomes the one print-reply can show.
        return ReadReply(statement, reply);
      }
      case TOp::PrintReply: {
        // With a request still unanswered the next reply is read and shown; otherwise the last one
        // read is shown again.
        if (!pending_.empty() || !have_last_) {
          TReply reply;
          if (TOutcome o = ReadReply(statement, reply); o != TOutcome::Continue) return o;
        }
        Report(Where(statement) + DescribeReply(last_.Command, last_.Data));
        return TOutcome::Continue;
      }
      case TOp::ExpectEof: {
        if (!Count(statement, 0, DEFAULT_EOF_WAIT_MS, n, error)) return Bad(statement, error);
        std::string came;
        const TReadResult result = link_.WaitForEnd(static_cast<int>(n), came);
        if (result == TReadResult::Eof) return TOutcome::Continue;
        if (result == TReadResult::Ok)
          return Fail(statement, "the end of the link", "bytes [" + HexBytes(came, 24) + "]");
        return Fail(statement, "the end of the link within " + std::to_string(n) + " ms",
                    result == TReadResult::Timeout ? "an open link"
                                                   : Came(result, came, static_cast<int>(n)));
      }
      case TOp::ExpectQuiet: {
        if (!Count(statement, 0, 0, n, error)) return Bad(statement, error);
        std::string came;
        if (!link_.StaysQuiet(static_cast<int>(n), came)) {
          return Fail(statement, "nothing for " + std::to_string(n) + " ms",
                      came.empty() ? "a broken link" : "bytes [" + HexBytes(came, 24) + "]");
        }
        return TOutcome::Continue;
      }
      case TOp::Sleep:
        if (!Count(statement, 0, 0, n, error)) return Bad(statement, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(n));
        return TOutcome::Continue;
      case TOp::Timeout:
        if (!Count(statement, 0, 0, n, error)) return Bad(statement, error);
        // Holds for the reads that follow, also after the block it was set in has ended; 0 waits
        // without limit.
        timeout_ms_ = static_cast<int>(n);
        return TOutcome::Continue;
      case TOp::Framing: strict_ = statement.Name == "strict"; return TOutcome::Continue;
      case TOp::Close: link_.CloseSending(); return TOutcome::Continue;
      case TOp::End: return TOutcome::Ended;
      case TOp::Echo:
        if (!ExpandText(statement.Text, variables_, text, error)) return Bad(statement, error);
        Report(text);
        return TOutcome::Continue;
      case TOp::Set: {
        const TScriptValue& value = statement.Values[0];
        if (value.Source == TScriptValue::TSource::Number) {
          variables_[statement.Name] = TValue::OfNumber(value.Number);
        } else if (value.Source == TScriptValue::TSource::Variable) {
          const auto found = variables_.find(value.Name);
          if (found == variables_.end())
            return Bad(statement, "$" + value.Name + " is not set yet");
          // Copied as a value, so a number stays a number; going through EvaluateBytes would turn
          // it into text.
          variables_[statement.Name] = found->second;
        } else {
          if (!EvaluateBytes(value, variables_, text, error)) return Bad(statement, error);
          variables_[statement.Name] = TValue::OfBytes(text);
        }
        return TOutcome::Continue;
      }
      case TOp::If: return If(statement);
      case TOp::Repeat: {
        // The count is evaluated once, before the first pass, so a body that changes the variable
        // does not change the number of passes.
        if (!Count(statement, 0, 0, n, error)) return Bad(statement, error);
        for (int64_t i = 0; i < n; ++i) {
          const TOutcome o = RunBlock(statement.Body);
          if (o != TOutcome::Continue) return o;
        }
        return TOutcome::Continue;
      }
    }
    return Bad(statement, "unknown statement");
  }

  TPeerLink& link_;
  TVariables variables_;
  const TRunOptions& options_;
  int timeout_ms_;
  bool strict_ = true;
  std::deque<const TCommandInfo*> pending_;  // requests sent and not yet answered, oldest first
  TReply last_;
  bool have_last_ = false;
  std::string data_, packet_;  // kept between sends so a long run allocates once
  // The framed request of each send statement that builds the same one every time; no value for
  // the others.
  std::unordered_map<const TStatement*, std::optional<std::string>> constant_requests_;
  long long sent_ = 0;
  long long received_ = 0;
};

}  // namespace

int RunScript(const TScript& script, TPeerLink& link, TVariables variables,
              const TRunOptions& options) {
  TRunner runner(link, std::move(variables), options);
  return runner.Run(script);
}

}  // namespace veldpeer
