/*
 * Builds the tree of declarations, processes and expressions from the token vector by recursive
 * descent. A single position, i_, moves forward through the tokens and is never set back; where
 * one token cannot decide, the code looks ahead with Peek. Program reads the outermost level and
 * hands each #USE to the loader, while Declaration, Process and Expression call one another for
 * what lies inside. A syntax error goes to the diagnostics first and is then thrown as TParseFail;
 * the nearest loop or block that catches it skips the broken part and reads on, so one run can
 * report several errors. The token vector must end with END, which is where the loops stop.
 */
#include "compiler/parser.h"

#include <set>

namespace veldocc {

namespace {

// Nesting deeper than this is refused, so that no input exhausts the stack.
constexpr int MAX_DEPTH = 200;

// It carries nothing, because the message is already in the diagnostics when it is thrown. Throw
// it without reporting first and the construct would vanish from the tree with no error shown.
struct TParseFail {};

// The parser keeps references to the tokens, the diagnostics and the loader, so all three must
// outlive it.
class TParser {
 public:
  TParser(const std::vector<TToken>& tokens, TDiagnostics& diags, const TUseLoader& use)
      : t_(tokens), diags_(diags), use_(use) {}

  void Program(std::vector<std::unique_ptr<TDecl>>& decls) {
    while (!At(TTok::END)) {
      if (diags_.Full()) return;
      if (At(TTok::NEWLINE)) {
        ++i_;
        continue;
      }
      if (At(TTok::DEDENT) || At(TTok::INDENT)) {
        if (At(TTok::INDENT)) Error(Cur().Pos, "unexpected indentation");
        // On an INDENT this moves past the whole block. On a stray DEDENT the depth goes to -1 and
        // the loop ends after that one token, which is enough for Program to make progress.
        SkipBlock();
        continue;
      }
      try {
        if (IsWord("#USE")) {
          const TPos p = Cur().Pos;
          ++i_;
          if (!At(TTok::STRING)) {
            Error(Cur().Pos, "#USE needs a library name in double quotes");
            throw TParseFail{};
          }
          const std::string name = Cur().Text;
          ++i_;
          ExpectNewline();
          // The line is checked to its end before the loader runs. The loader gets the same decls,
          // so what it appends stands ahead of the declarations that follow the #USE in the
          // source.
          use_(name, p, decls);
          continue;
        }
        if (!StartsDeclaration()) {
          Error(Cur().Pos,
                "a declaration (PROC, FUNCTION, VAL, PROTOCOL) expected at the outermost level");
          throw TParseFail{};
        }
        decls.push_back(Declaration());
      } catch (const TParseFail&) {
        Recover();
      }
    }
  }

 private:
  const TToken& Cur() const { return t_[i_]; }
  // Looking past the end gives the last token again, so callers can peek any distance without a
  // bounds check.
  const TToken& Peek(size_t k) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  bool At(TTok k) const { return Cur().Kind == k; }
  bool IsSym(const char* s) const { return Cur().Kind == TTok::SYMBOL && Cur().Text == s; }
  bool IsWord(const char* s) const { return Cur().Kind == TTok::KEYWORD && Cur().Text == s; }
  void Error(const TPos& p, const std::string& m) { diags_.Error(p, m); }

  std::string Describe(const TToken& t) const {
    switch (t.Kind) {
      case TTok::NEWLINE: return "the end of the line";
      case TTok::INDENT: return "an indented line";
      case TTok::DEDENT: return "the end of the block";
      case TTok::END: return "the end of the file";
      case TTok::STRING: return "a string";
      case TTok::NUMBER: return "a number";
      case TTok::BYTE_LIT: return "a byte literal";
      default: return "'" + t.Text + "'";
    }
  }
  // Being noreturn, this lets methods such as Primitive and Primary end in a Fail without a return
  // value.
  [[noreturn]] void Fail(const std::string& what) {
    Error(Cur().Pos, what + " expected, found " + Describe(Cur()));
    throw TParseFail{};
  }
  void ExpectSym(const char* s) {
    if (!IsSym(s)) Fail(std::string("'") + s + "'");
    ++i_;
  }
  void ExpectWord(const char* s) {
    if (!IsWord(s)) Fail(std::string("'") + s + "'");
    ++i_;
  }
  void ExpectNewline() {
    if (!At(TTok::NEWLINE)) Fail("the end of the line");
    ++i_;
  }
  // A reserved word gets a message of its own, since "a name expected" would puzzle someone who
  // called a variable TIMER. The position is written only when a name was found.
  std::string ExpectName(TPos* pos = nullptr) {
    if (!At(TTok::NAME)) {
      if (At(TTok::KEYWORD)) {
        Error(Cur().Pos, "'" + Cur().Text + "' is a reserved word, not a name");
        throw TParseFail{};
      }
      Fail("a name");
    }
    if (pos) *pos = Cur().Pos;
    return t_[i_++].Text;
  }

  // Skips the rest of the line and a block indented under it.
  void Recover() {
    while (!At(TTok::NEWLINE) && !At(TTok::END) && !At(TTok::DEDENT) && !At(TTok::INDENT)) ++i_;
    // A DEDENT or END is left in place for the method that opened the enclosing block. Swallowing
    // it here would make that method read on into its parent's lines.
    if (At(TTok::NEWLINE)) ++i_;
    if (At(TTok::INDENT)) SkipBlock();
  }
  // Starting on an INDENT, it ends just after the matching DEDENT: for INDENT a INDENT b DEDENT
  // DEDENT the depth runs 1, 1, 2, 2, 1, 0. The test comes last so that the first token is
  // consumed in any case. END is not stepped over.
  void SkipBlock() {
    int depth = 0;
    do {
      if (At(TTok::INDENT)) ++depth;
      if (At(TTok::DEDENT)) --depth;
      if (At(TTok::END)) return;
      ++i_;
    } while (depth > 0);
  }

  // Counts the nested calls in progress, for as long as the object lives. Each recursive method
  // that makes one adds a level, so a pair of brackets costs two: (x) goes from Operand into
  // Expression and Operand again. Levels 1 to 200 pass and the next is refused.
  struct TDepth {
    TDepth(TParser& p, const TPos& pos) : p_(p) {
      if (++p_.depth_ > MAX_DEPTH) {
        p_.Error(pos, "nested too deeply");
        // A constructor that throws gets no destructor call, so the count is taken back by hand.
        // Otherwise each refusal would leave depth_ one too high for the rest of the source.
        --p_.depth_;
        throw TParseFail{};
      }
    }
    ~TDepth() { --p_.depth_; }
    TParser& p_;
  };

  // ---- types ----

  bool StartsType(size_t k = 0) const {
    const TToken& t = Peek(k);
    if (t.Kind == TTok::KEYWORD) {
      static const std::set<std::string> types = {"INT",   "BYTE",  "BOOL",   "INT16",
                                                  "INT32", "INT64", "REAL32", "REAL64",
                                                  "CHAN",  "TIMER", "PORT"};
      return types.count(t.Text) != 0;
    }
    if (t.Kind == TTok::SYMBOL && t.Text == "[") {
      // [n]T or []T: find the matching bracket and look at what follows.
      int depth = 0;
      // j is an offset from i_, like k, because Peek adds i_ itself.
      size_t j = k;
      for (; i_ + j < t_.size(); ++j) {
        const TToken& u = Peek(j);
        if (u.Kind == TTok::NEWLINE || u.Kind == TTok::END) return false;
        if (u.Kind == TTok::SYMBOL && u.Text == "[") ++depth;
        // For [4]INT the depth is back to 0 at offset 2, and the call below then looks at offset
        // 3, finds INT and answers true. For [a, b] := the same step finds := and answers false.
        if (u.Kind == TTok::SYMBOL && u.Text == "]" && --depth == 0) break;
        // FROM or FOR directly inside the outer brackets means a segment, as in [a FROM 2 FOR 4]
        // := b, and so no type. One inside a deeper pair decides nothing and the scan goes on.
        if (depth == 1 && u.Kind == TTok::KEYWORD && (u.Text == "FROM" || u.Text == "FOR"))
          return false;
      }
      // The recursion takes the next dimension of types such as [2][3]INT. If the scan ran out of
      // tokens, Peek gives the last one and the answer is false.
      return StartsType(j + 1);
    }
    return false;
  }

  // An unsupported REAL type is reported but not thrown: it returns the ERROR base with the word
  // consumed, so the rest of the line is still parsed. CHAN, TIMER and PORT are not known here and
  // end in Fail.
  TBase Primitive() {
    const std::string w = Cur().Text;
    if (Cur().Kind == TTok::KEYWORD) {
      if (w == "REAL32" || w == "REAL64") {
        Error(Cur().Pos, w + " is not supported: this processor has no floating-point unit");
        ++i_;
        return TBase::ERROR;
      }
      static const std::pair<const char*, TBase> names[] = {
          {"INT", TBase::INT},     {"BYTE", TBase::BYTE},   {"BOOL", TBase::BOOL},
          {"INT16", TBase::INT16}, {"INT32", TBase::INT32}, {"INT64", TBase::INT64}};
      for (const auto& [n, b] : names) {
        if (w == n) {
          ++i_;
          return b;
        }
      }
    }
    Fail("a type");
  }

  TType Type() {
    TDepth d(*this, Cur().Pos);
    TType t;
    if (IsSym("[")) {
      ++i_;
      std::shared_ptr<TExpr> bound;
      if (!IsSym("]")) bound = Expression();
      ExpectSym("]");
      t = Type();
      // The element type is read first and this dimension then goes in front, which keeps the
      // written order: [2][3]INT gives Dims -1, -1 and Bounds 2, 3. The size is -1 for every
      // dimension at this stage; the bound expression, null for [], tells them apart.
      t.Dims.insert(t.Dims.begin(), -1);
      t.Bounds.insert(t.Bounds.begin(), bound);
      return t;
    }
    if (IsWord("CHAN")) {
      ++i_;
      ExpectWord("OF");
      t.Base = TBase::CHAN;
      auto p = std::make_shared<TProtocol>();
      if (At(TTok::NAME)) {
        p->Name = Cur().Text;  // a named protocol, looked up by the checks
        ++i_;
      } else if (IsWord("ANY")) {
        Error(Cur().Pos, "CHAN OF ANY is not supported; name a protocol");
        ++i_;
        // The declaration is read on with the ERROR base, so the names in it still enter the tree.
        t.Base = TBase::ERROR;
      } else {
        ProtocolItem(*p);
      }
      t.Protocol = p;
      return t;
    }
    if (IsWord("TIMER")) {
      ++i_;
      t.Base = TBase::TIMER;
      return t;
    }
    if (IsWord("PORT")) {
      Error(Cur().Pos, "ports are not supported");
      throw TParseFail{};
    }
    t.Base = Primitive();
    return t;
  }

  // One item of a protocol: a type, or COUNT::[]TYPE.
  void ProtocolItem(TProtocol& p) {
    TType t = Type();
    if (IsSym("::")) {
      ++i_;
      TType a = Type();
      // Type always sets Dims[0] to -1, so it is the bound that decides: INT::[]BYTE passes,
      // INT::[8]BYTE has a non-null bound and is refused.
      if (!a.IsArray() || a.Dims[0] != -1 || (!a.Bounds.empty() && a.Bounds[0])) {
        Error(Cur().Pos, "a counted array item is COUNT::[]TYPE");
        throw TParseFail{};
      }
      p.Items.push_back(a);
      // Items and CountOf grow together and share indexes: INT::[]BYTE adds the array type to one
      // and INT to the other. A plain item adds NONE below, which marks it as having no count.
      p.CountOf.push_back(t.IsArray() ? TBase::ERROR : t.Base);
      return;
    }
    p.Items.push_back(t);
    p.CountOf.push_back(TBase::NONE);
  }

  // ---- declarations ----

  bool StartsDeclaration() const {
    if (IsWord("VAL") || IsWord("PROC") || IsWord("PROTOCOL") || IsWord("PLACE")) return true;
    if (IsWord("INLINE")) return true;
    // A line opening with "[" may also be an assignment to a segment or table, so StartsType has
    // to look behind the brackets before it is taken for a declaration.
    return StartsType();
  }

  // Each form reads its own closing ":" and the end of that line, so the caller finds the next
  // declaration or the process at once. An error thrown on the way drops the half-built
  // declaration. INLINE is accepted and leaves no mark in the result.
  std::unique_ptr<TDecl> Declaration() {
    auto d = std::make_unique<TDecl>();
    d->Pos = Cur().Pos;
    if (IsWord("INLINE")) ++i_;
    if (IsWord("PROC")) {
      ++i_;
      d->Kind = TDeclKind::PROC;
      d->Names.push_back(ExpectName());
      d->NamePos.push_back(d->Pos);
      Formals(*d);
      ExpectNewline();
      // Errors inside the body are caught by IndentedProcess, so the ":" is looked for, and the
      // PROC with its formals stays known, even when the body is broken.
      d->Body = IndentedProcess();
      ExpectSym(":");
      ExpectNewline();
      return d;
    }
    if (IsWord("PROTOCOL")) {
      ++i_;
      d->Kind = TDeclKind::PROTOCOL;
      TPos p;
      d->Names.push_back(ExpectName(&p));
      d->NamePos.push_back(p);
      // A line that ends after the name, with an indented one below, is the variant form;
      // otherwise IS must follow with one list of items.
      if (At(TTok::NEWLINE) && Peek(1).Kind == TTok::INDENT) {
        // PROTOCOL NAME / CASE / tag; items ... / :
        ++i_;
        ++i_;
        ExpectWord("CASE");
        ExpectNewline();
        if (!At(TTok::INDENT)) Fail("the protocol's tags, indented");
        ++i_;
        while (!At(TTok::DEDENT) && !At(TTok::END)) {
          TVariant v;
          v.Tag = ExpectName(&v.Pos);
          TProtocol items;
          while (IsSym(";")) {
            ++i_;
            ProtocolItem(items);
          }
          v.Items = items.Items;
          v.CountOf = items.CountOf;
          ExpectNewline();
          d->Variants.push_back(std::move(v));
        }
        // Two blocks close here, one for the tags and one for the CASE above them, so two DEDENTs
        // come before the ":".
        if (At(TTok::DEDENT)) ++i_;
        if (!At(TTok::DEDENT)) Fail("the end of the protocol");
        ++i_;
        ExpectSym(":");
        ExpectNewline();
        return d;
      }
      ExpectWord("IS");
      TProtocol items;
      ProtocolItem(items);
      while (IsSym(";")) {
        ++i_;
        ProtocolItem(items);
      }
      d->ProtocolItems = items.Items;
      d->CountOf = items.CountOf;
      ExpectSym(":");
      ExpectNewline();
      return d;
    }
    if (IsWord("PLACE")) {
      ++i_;
      d->Kind = TDeclKind::PLACE;
      TPos p;
      d->Names.push_back(ExpectName(&p));
      d->NamePos.push_back(p);
      ExpectWord("AT");
      d->Value = Expression();
      ExpectSym(":");
      ExpectNewline();
      return d;
    }
    if (IsWord("VAL")) {
      ++i_;
      d->Kind = TDeclKind::VAL_ABBREV;
      // The type is optional, as in VAL n IS 4:. A type word followed directly by IS is left for
      // ExpectName, which then reports that INT in VAL INT IS 4: is a reserved word.
      if (StartsType() && !(Peek(1).Kind == TTok::KEYWORD && Peek(1).Text == "IS")) {
        d->Type = Type();
        if (IsWord("FUNCTION")) Fail("a name");
      }
      TPos p;
      d->Names.push_back(ExpectName(&p));
      d->NamePos.push_back(p);
      ExpectWord("IS");
      d->Value = Expression();
      ExpectSym(":");
      ExpectNewline();
      return d;
    }
    // A type: variables, an abbreviation or a function.
    std::vector<TType> types;
    types.push_back(Type());
    // The comma is taken only if a type follows it, which makes this the result list of a function
    // such as INT, BOOL FUNCTION f (...). In INT a, b: the name stops the loop before any comma.
    while (IsSym(",") && StartsType(1)) {
      ++i_;
      types.push_back(Type());
    }
    if (IsWord("FUNCTION")) {
      ++i_;
      d->Kind = TDeclKind::FUNCTION;
      d->Results = types;
      d->Names.push_back(ExpectName());
      d->NamePos.push_back(d->Pos);
      Formals(*d);
      // The short form fills only ResultExprs and leaves Body null; the long form below fills
      // both.
      if (IsWord("IS")) {
        ++i_;
        ExpressionList(d->ResultExprs);
        ExpectSym(":");
        ExpectNewline();
        return d;
      }
      ExpectNewline();
      if (!At(TTok::INDENT)) Fail("the function's body, indented");
      ++i_;
      // The long form becomes a SEQ that holds the local declarations and the VALOF's process as
      // its one component. The RESULT expressions stay on the declaration, outside that body.
      auto body = std::make_unique<TProcess>();
      body->Kind = TProcKind::SEQ;
      body->Pos = Cur().Pos;
      while (StartsDeclaration()) body->Decls.push_back(Declaration());
      ExpectWord("VALOF");
      ExpectNewline();
      if (!At(TTok::INDENT)) Fail("the VALOF's process, indented");
      ++i_;
      body->Body.push_back(Process());
      ExpectWord("RESULT");
      ExpressionList(d->ResultExprs);
      ExpectNewline();
      // The first DEDENT ends the VALOF's block and the second the function's, so RESULT has to be
      // the last line of both.
      if (!At(TTok::DEDENT)) Fail("the end of the VALOF");
      ++i_;
      if (!At(TTok::DEDENT)) Fail("the end of the function");
      ++i_;
      d->Body = std::move(body);
      ExpectSym(":");
      ExpectNewline();
      return d;
    }
    // Several types in a row make sense only as function results, so from here on there is exactly
    // one.
    if (types.size() != 1) Fail("FUNCTION");
    d->Type = types[0];
    TPos p;
    d->Names.push_back(ExpectName(&p));
    d->NamePos.push_back(p);
    if (IsWord("IS")) {
      ++i_;
      d->Kind = TDeclKind::ABBREV;
      d->Value = Expression();
      ExpectSym(":");
      ExpectNewline();
      return d;
    }
    d->Kind = TDeclKind::VARIABLE;
    // INT a, b, c: gives one declaration with three names, and NamePos keeps a position for each
    // at the same index.
    while (IsSym(",")) {
      ++i_;
      d->Names.push_back(ExpectName(&p));
      d->NamePos.push_back(p);
    }
    ExpectSym(":");
    ExpectNewline();
    return d;
  }

  void Formals(TDecl& d) {
    ExpectSym("(");
    if (IsSym(")")) {
      ++i_;
      return;
    }
    // These three outlive each round of the loop, so a formal without a type takes the one before
    // it. In (VAL INT a, b, INT c) both a and b are VAL INT; naming a type again without VAL
    // clears val, so c is a plain INT.
    TType type;
    bool val = false;
    bool have = false;
    for (;;) {
      TFormal f;
      f.Pos = Cur().Pos;
      if (IsWord("VAL")) {
        ++i_;
        val = true;
        type = Type();
        have = true;
      } else if (StartsType()) {
        val = false;
        type = Type();
        have = true;
      } else if (!have) {
        // Only the first formal can get here, having no earlier type to take over.
        Fail("a formal's type");
      }
      f.Name = ExpectName(&f.Pos);
      f.Type = type;
      f.Val = val;
      d.Formals.push_back(std::move(f));
      if (IsSym(",")) {
        ++i_;
        continue;
      }
      ExpectSym(")");
      return;
    }
  }

  // ---- processes ----

  PProcess IndentedProcess() {
    if (!At(TTok::INDENT)) Fail("an indented process");
    ++i_;
    PProcess p;
    bool failed = false;
    try {
      p = Process();
    } catch (const TParseFail&) {
      // The error is reported: the construct keeps its place with a process that does
      // nothing, so that the declaration around it is still checked and still known.
      if (diags_.Full()) throw;
      // The position is that of the token where parsing stopped, not of the block's start.
      p = New(TProcKind::SKIP, Cur().Pos);
      Recover();
      failed = true;
    }
    if (!At(TTok::DEDENT)) {
      // After a failure the leftover lines belong to the construct already reported, so a second
      // message would mislead. Without one, a further process at this level is an error of its
      // own. Either way the loop below runs to the block's end.
      if (!failed) Error(Cur().Pos, "one process expected here; use SEQ or PAR for more");
      while (!At(TTok::DEDENT) && !At(TTok::END)) Recover();
    }
    if (At(TTok::DEDENT)) ++i_;
    return p;
  }

  // The components of a construct: indented processes (or choices, options, guards) until the
  // block ends.
  template <typename F>
  void Block(std::vector<PProcess>& out, F item) {
    if (!At(TTok::INDENT)) return;  // an empty construct
    ++i_;
    while (!At(TTok::DEDENT) && !At(TTok::END)) {
      // Once the diagnostics are full there is no use in trying the remaining components, and the
      // throw leaves all open blocks in turn.
      if (diags_.Full()) throw TParseFail{};
      try {
        out.push_back(item());
      } catch (const TParseFail&) {
        // Only the broken component is left out; the ones before and after it keep their order.
        Recover();
      }
    }
    if (At(TTok::DEDENT)) ++i_;
  }

  PProcess New(TProcKind k, const TPos& p) {
    auto r = std::make_unique<TProcess>();
    r->Kind = k;
    r->Pos = p;
    return r;
  }

  PProcess Process() {
    TDepth depth(*this, Cur().Pos);
    std::vector<std::unique_ptr<TDecl>> decls;
    while (StartsDeclaration()) {
      try {
        // A failed declaration is dropped and the next one is tried, so names declared later on
        // are still known to the process.
        decls.push_back(Declaration());
      } catch (const TParseFail&) {
        Recover();
      }
      if (diags_.Full()) throw TParseFail{};
    }
    if (At(TTok::DEDENT) || At(TTok::END)) {
      Error(Cur().Pos, "a process expected after the declarations");
      throw TParseFail{};
    }
    // While Primary runs, each VALOF operand adds a FUNCTION to this list. A nested Process puts
    // its own list in valofs_, so such a function lands at the innermost process around the
    // expression.
    std::vector<std::unique_ptr<TDecl>> valofs;
    std::vector<std::unique_ptr<TDecl>>* const outer = valofs_;
    valofs_ = &valofs;
    PProcess p;
    try {
      p = Primary();
    } catch (const TParseFail&) {
      // The list is a local of this call, and whoever catches the exception goes on parsing.
      // Without this reset valofs_ would point to a list that no longer exists.
      valofs_ = outer;
      throw;
    }
    valofs_ = outer;
    // The VALOF functions go behind the written declarations, so their bodies can use the names
    // declared there.
    for (auto& v : valofs) decls.push_back(std::move(v));
    p->Decls = std::move(decls);
    return p;
  }

  // A name followed by "=" is what marks a replicator; null means there is none and nothing was
  // consumed. In i = 0 FOR 10 the base expression stops at FOR, which is not an operator.
  std::unique_ptr<TReplicator> Replicator() {
    if (!At(TTok::NAME) || !(Peek(1).Kind == TTok::SYMBOL && Peek(1).Text == "=")) return nullptr;
    auto r = std::make_unique<TReplicator>();
    r->Name = ExpectName(&r->Pos);
    ExpectSym("=");
    r->Base = Expression();
    ExpectWord("FOR");
    r->Count = Expression();
    return r;
  }

  // The first word picks the construct, and each one is read up to and including its last line or
  // block. Declarations are not looked for here: the callers read them first and attach them to
  // the result.
  PProcess Primary() {
    const TPos pos = Cur().Pos;
    if (IsWord("SKIP") || IsWord("STOP")) {
      PProcess p = New(IsWord("SKIP") ? TProcKind::SKIP : TProcKind::STOP, pos);
      ++i_;
      ExpectNewline();
      return p;
    }
    if (IsWord("SEQ") || IsWord("PAR")) {
      PProcess p = New(IsWord("SEQ") ? TProcKind::SEQ : TProcKind::PAR, pos);
      ++i_;
      p->Repl = Replicator();
      ExpectNewline();
      Block(p->Body, [&] { return Process(); });
      return p;
    }
    if (IsWord("PLACED")) {
      ++i_;
      ExpectWord("PAR");
      PProcess p = New(TProcKind::PLACED_PAR, pos);
      p->Repl = Replicator();
      ExpectNewline();
      Block(p->Body, [&] { return Process(); });
      return p;
    }
    if (IsWord("PROCESSOR")) {
      ++i_;
      PProcess p = New(TProcKind::PROCESSOR, pos);
      p->Cond = Expression();
      if (At(TTok::NAME) || At(TTok::KEYWORD)) ++i_;  // a processor type, taken as read
      ExpectNewline();
      p->Body.push_back(IndentedProcess());
      return p;
    }
    if (IsWord("PRI")) {
      ++i_;
      if (IsWord("PAR")) {
        ++i_;
        PProcess p = New(TProcKind::PRI_PAR, pos);
        p->Repl = Replicator();
        ExpectNewline();
        Block(p->Body, [&] { return Process(); });
        return p;
      }
      if (IsWord("ALT")) return Alt(true);
      Fail("PAR or ALT");
    }
    if (IsWord("ALT")) return Alt(false);
    if (IsWord("IF")) {
      ++i_;
      PProcess p = New(TProcKind::IF, pos);
      p->Repl = Replicator();
      ExpectNewline();
      Block(p->Body, [&] { return Choice(); });
      return p;
    }
    if (IsWord("WHILE")) {
      ++i_;
      PProcess p = New(TProcKind::WHILE, pos);
      p->Cond = Expression();
      ExpectNewline();
      p->Body.push_back(IndentedProcess());
      return p;
    }
    if (IsWord("CASE")) {
      ++i_;
      PProcess p = New(TProcKind::CASE, pos);
      p->Cond = Expression();
      ExpectNewline();
      Block(p->Body, [&] { return Option(); });
      return p;
    }
    if (At(TTok::NAME) && Peek(1).Kind == TTok::SYMBOL && Peek(1).Text == "(") {
      PProcess p = New(TProcKind::CALL, pos);
      p->Name = ExpectName();
      ExpectSym("(");
      if (!IsSym(")")) ExpressionList(p->Items);
      ExpectSym(")");
      ExpectNewline();
      return p;
    }
    // Input, output and assignment all begin with an operand, and only the symbol after it tells
    // them apart. So the operand is read first and then moved into whichever process it turns out
    // to be.
    if (At(TTok::NAME) || IsSym("[")) {
      std::vector<PExpr> lhs;
      lhs.push_back(Operand());
      if (IsSym("?")) {
        ++i_;
        PProcess p = InputRest(std::move(lhs[0]), pos);
        // A variant input has already consumed its lines down to the block's end, so asking for a
        // NEWLINE here would reject correct source.
        if (p->Kind != TProcKind::CASE_INPUT) ExpectNewline();
        return p;
      }
      if (IsSym("!")) {
        ++i_;
        PProcess p = New(TProcKind::OUTPUT, pos);
        p->Lhs.push_back(std::move(lhs[0]));
        p->Items.push_back(CountedOr(Expression()));
        while (IsSym(";")) {
          ++i_;
          p->Items.push_back(CountedOr(Expression()));
        }
        ExpectNewline();
        return p;
      }
      // a, b := b, a gives two entries in Lhs and two in Rhs. The lengths are not compared here.
      while (IsSym(",")) {
        ++i_;
        lhs.push_back(Operand());
      }
      if (IsSym(":=")) {
        ++i_;
        PProcess p = New(TProcKind::ASSIGN, pos);
        p->Lhs = std::move(lhs);
        ExpressionList(p->Rhs);
        ExpectNewline();
        return p;
      }
      Fail("':=', '?' or '!'");
    }
    if (IsWord("VALOF") || IsWord("RESULT")) Fail("a process (VALOF belongs in a FUNCTION)");
    Fail("a process");
  }

  // After "chan ?": AFTER e (a timer), or the targets.
  PProcess InputRest(PExpr chan, const TPos& pos) {
    if (IsWord("AFTER")) {
      ++i_;
      PProcess p = New(TProcKind::TIMER_AFTER, pos);
      p->Lhs.push_back(std::move(chan));
      p->Cond = Expression();
      return p;
    }
    if (IsWord("CASE")) {
      // chan ? CASE / tag; targets / process ...
      ++i_;
      PProcess p = New(TProcKind::CASE_INPUT, pos);
      p->Lhs.push_back(std::move(chan));
      ExpectNewline();
      // Each option is a tag with its targets, then an indented process: the tag goes to Name, the
      // targets to Items. The level is counted here because a variant input may sit in the process
      // of another.
      Block(p->Body, [&] {
        TDepth depth(*this, Cur().Pos);
        std::vector<std::unique_ptr<TDecl>> decls;
        while (StartsDeclaration()) decls.push_back(Declaration());
        PProcess o = New(TProcKind::OPTION, Cur().Pos);
        o->Decls = std::move(decls);
        o->Name = ExpectName();
        while (IsSym(";")) {
          ++i_;
          o->Items.push_back(CountedOr(Operand()));
        }
        ExpectNewline();
        o->Body.push_back(IndentedProcess());
        return o;
      });
      p->Else = true;  // the block's end was read: no end of line follows
      return p;
    }
    // The NEWLINE is left to the caller, since an input can be a process of its own or the guard
    // of an alternative, and both go on to check the line's end.
    PProcess p = New(TProcKind::INPUT, pos);
    p->Lhs.push_back(std::move(chan));
    p->Items.push_back(CountedOr(Operand()));
    while (IsSym(";")) {
      ++i_;
      p->Items.push_back(CountedOr(Operand()));
    }
    return p;
  }

  PProcess Choice() {
    TDepth depth(*this, Cur().Pos);
    std::vector<std::unique_ptr<TDecl>> decls;
    while (StartsDeclaration()) decls.push_back(Declaration());
    // An IF may stand as a choice inside an IF. It goes to Primary, not Process, because its
    // declarations were read just above and have to be attached to it.
    if (IsWord("IF")) {
      PProcess p = Primary();
      p->Decls = std::move(decls);
      return p;
    }
    PProcess p = New(TProcKind::CHOICE, Cur().Pos);
    p->Decls = std::move(decls);
    p->Cond = Expression();
    ExpectNewline();
    p->Body.push_back(IndentedProcess());
    return p;
  }

  PProcess Option() {
    TDepth depth(*this, Cur().Pos);
    std::vector<std::unique_ptr<TDecl>> decls;
    while (StartsDeclaration()) decls.push_back(Declaration());
    PProcess p = New(TProcKind::OPTION, Cur().Pos);
    p->Decls = std::move(decls);
    // ELSE sets a flag and leaves Items empty. Otherwise one option can list several values for
    // the same process, such as 1, 2, 3.
    if (IsWord("ELSE")) {
      ++i_;
      p->Else = true;
    } else {
      ExpressionList(p->Items);
    }
    ExpectNewline();
    p->Body.push_back(IndentedProcess());
    return p;
  }

  // The caller must stand on the word ALT, with any PRI before it already consumed.
  PProcess Alt(bool pri) {
    const TPos pos = Cur().Pos;
    ++i_;  // ALT
    PProcess p = New(pri ? TProcKind::PRI_ALT : TProcKind::ALT, pos);
    p->Repl = Replicator();
    ExpectNewline();
    Block(p->Body, [&] { return Alternative(); });
    return p;
  }

  PProcess Alternative() {
    TDepth depth(*this, Cur().Pos);
    std::vector<std::unique_ptr<TDecl>> decls;
    while (StartsDeclaration()) decls.push_back(Declaration());
    // A nested ALT takes the place of a guard and keeps its own priority, whatever the outer one
    // has.
    if (IsWord("ALT") || (IsWord("PRI") && Peek(1).Text == "ALT")) {
      const bool pri = IsWord("PRI");
      if (pri) ++i_;
      PProcess p = Alt(pri);
      p->Decls = std::move(decls);
      return p;
    }
    PProcess g = New(TProcKind::GUARD, Cur().Pos);
    g->Decls = std::move(decls);
    const TPos ipos = Cur().Pos;
    if (IsWord("SKIP")) {
      Error(Cur().Pos, "a SKIP guard needs a condition: write TRUE & SKIP");
      throw TParseFail{};
    }
    // In ready & c ? x this is the condition, in c ? x the channel; the symbol after it decides.
    // Neither "&" nor "?" is an operator, so Expression stops in front of both.
    PExpr first = Expression();
    if (IsSym("&")) {
      ++i_;
      g->Cond = std::move(first);
      // With TRUE & SKIP there is nothing to wait for: Input stays null, which is why it is tested
      // before its Kind is read below.
      if (IsWord("SKIP")) {
        ++i_;
      } else {
        const TPos cpos = Cur().Pos;
        PExpr chan = Operand();
        ExpectSym("?");
        g->Input = InputRest(std::move(chan), cpos);
      }
    } else {
      ExpectSym("?");
      g->Input = InputRest(std::move(first), ipos);
    }
    if (g->Input && g->Input->Kind == TProcKind::CASE_INPUT) {
      Error(g->Pos, "a variant input as a guard is not supported by this compiler yet");
      throw TParseFail{};
    }
    ExpectNewline();
    g->Body.push_back(IndentedProcess());
    return g;
  }

  // ---- expressions ----

  void ExpressionList(std::vector<PExpr>& out) {
    // At least one expression is required, so callers that allow an empty argument list test for
    // ")" first.
    out.push_back(Expression());
    while (IsSym(",")) {
      ++i_;
      out.push_back(Expression());
    }
  }

  // n :: a, a counted array's count and array, as one item.
  PExpr CountedOr(PExpr first) {
    if (!IsSym("::")) return first;
    // The pair becomes an ordinary two-argument node with "::" as its Op, count first and array
    // second. IsDyadic does not know "::", so Expression has stopped before it and this method
    // must be called after each item that may be counted.
    PExpr e = NewExpr(TExprKind::DYADIC, Cur().Pos);
    e->Op = "::";
    ++i_;
    e->Args.push_back(std::move(first));
    e->Args.push_back(Operand());
    return e;
  }

  // (VALOF process RESULT e): a FUNCTION without formals, declared just before the process
  // the expression is in, and a call of it. The result types are the RESULT's own.
  PExpr Valof(const TPos& pos) {
    const TPos at = Cur().Pos;
    if (!valofs_) {
      Error(at, "a VALOF is an operand only in a process");
      throw TParseFail{};
    }
    ++i_;
    // The matching ")" is not read here: Operand opened the bracket and closes it once this
    // returns.
    ExpectNewline();
    if (!At(TTok::INDENT)) Fail("the VALOF's process, indented");
    ++i_;
    auto d = std::make_unique<TDecl>();
    d->Kind = TDeclKind::FUNCTION;
    d->Pos = at;
    // A name no program can write: '_' is no letter of a name.
    d->Names.push_back("VALOF_" + std::to_string(valof_count_++));
    d->NamePos.push_back(at);
    // No result types are written in this form, so the flag stands in for the list that
    // Declaration stores in Results.
    d->InferResults = true;
    auto body = std::make_unique<TProcess>();
    body->Kind = TProcKind::SEQ;
    body->Pos = Cur().Pos;
    std::vector<std::unique_ptr<TDecl>>* const outer = valofs_;
    valofs_ = nullptr;  // a VALOF inside is in a process of its own
    try {
      body->Body.push_back(Process());
      ExpectWord("RESULT");
      ExpressionList(d->ResultExprs);
      // No NEWLINE is looked for after the RESULT expressions: the DEDENT has to follow them
      // directly, ahead of the closing bracket.
      if (!At(TTok::DEDENT)) Fail("')' closing the VALOF");
      ++i_;
    } catch (const TParseFail&) {
      // The enclosing list is put back before anything else, as the code that catches this goes on
      // reading the same source.
      valofs_ = outer;
      if (diags_.Full()) throw;
      // Past the VALOF's block, so that what follows it is read at its own level.
      for (int depth = 1; depth > 0 && !At(TTok::END); ++i_) {
        if (At(TTok::INDENT)) ++depth;
        if (At(TTok::DEDENT)) --depth;
      }
      throw;
    }
    valofs_ = outer;
    d->Body = std::move(body);
    PExpr e = NewExpr(TExprKind::CALL, pos);
    // The name is copied before the declaration is moved away on the next line. The call has no
    // arguments, because the function was given no formals.
    e->Op = d->Names[0];
    valofs_->push_back(std::move(d));
    return e;
  }

  PExpr NewExpr(TExprKind k, const TPos& p) {
    auto e = std::make_unique<TExpr>();
    e->Kind = k;
    e->Pos = p;
    return e;
  }

  // Symbols that end an expression, such as ":=", "?", "!", "&" and "::", are in neither set.
  // AFTER is an operator here, but InputRest tests for it first, so after "?" it means a timer
  // wait.
  static bool IsDyadic(const TToken& t) {
    static const std::set<std::string> symbols = {"+",  "-",  "*", "/",  "\\", "/\\", "\\/", "><",
                                                  "<<", ">>", "=", "<>", "<",  ">",   "<=",  ">="};
    static const std::set<std::string> words = {"REM",   "BITAND", "BITOR", "AND",  "OR",
                                                "AFTER", "PLUS",   "MINUS", "TIMES"};
    if (t.Kind == TTok::SYMBOL) return symbols.count(t.Text) != 0;
    if (t.Kind == TTok::KEYWORD) return words.count(t.Text) != 0;
    return false;
  }

  // Reads at most one operator: a + b gives a DYADIC node with two operands, and a + b + c has to
  // be written (a + b) + c. Longer expressions nest only through the brackets that Operand reads.
  PExpr Expression() {
    TDepth depth(*this, Cur().Pos);
    const TPos pos = Cur().Pos;
    if (IsSym("-") || IsSym("~") || IsWord("NOT") || IsWord("BITNOT") || IsWord("MINUS")) {
      PExpr e = NewExpr(TExprKind::MONADIC, pos);
      e->Op = Cur().Text == "BITNOT" ? "~" : Cur().Text;
      ++i_;
      e->Args.push_back(Operand());
      NoChain();
      return e;
    }
    if (IsWord("MOSTPOS") || IsWord("MOSTNEG")) {
      PExpr e = NewExpr(IsWord("MOSTPOS") ? TExprKind::MOSTPOS : TExprKind::MOSTNEG, pos);
      ++i_;
      e->Decorated.Base = Primitive();
      return e;
    }
    if (IsWord("SIZE")) {
      ++i_;
      PExpr e = NewExpr(TExprKind::SIZE, pos);
      e->Args.push_back(Operand());
      NoChain();
      return e;
    }
    // A type word in front of an operand is a conversion, as in BYTE x. The KEYWORD test keeps "["
    // out, because an array type cannot be converted to here and the bracket opens a table or
    // segment.
    if (Cur().Kind == TTok::KEYWORD && !IsWord("TRUE") && !IsWord("FALSE") && StartsType()) {
      PExpr e = NewExpr(TExprKind::CONVERSION, pos);
      e->Decorated.Base = Primitive();
      if (IsWord("ROUND") || IsWord("TRUNC")) ++i_;
      e->Args.push_back(Operand());
      NoChain();
      return e;
    }
    PExpr left = Operand();
    if (!IsDyadic(Cur())) return left;
    PExpr e = NewExpr(TExprKind::DYADIC, Cur().Pos);
    e->Op = Cur().Text;
    if (e->Op == "REM") e->Op = "\\";
    if (e->Op == "BITAND") e->Op = "/\\";
    if (e->Op == "BITOR") e->Op = "\\/";
    ++i_;
    e->Args.push_back(std::move(left));
    e->Args.push_back(Operand());
    NoChain();
    return e;
  }

  // Called after each complete operator expression. In a + b * c it reports the error at "*",
  // where the reader must decide on the brackets.
  void NoChain() {
    if (IsDyadic(Cur())) {
      Error(Cur().Pos,
            "operators have no precedence: bracket the expression before '" + Cur().Text + "'");
      throw TParseFail{};
    }
  }

  PExpr Operand() {
    TDepth depth(*this, Cur().Pos);
    const TPos pos = Cur().Pos;
    PExpr e;
    if (At(TTok::NUMBER) || At(TTok::BYTE_LIT)) {
      e = NewExpr(TExprKind::NUMBER, pos);
      e->Value = Cur().Value;
      e->Decorated.Base = At(TTok::NUMBER) ? TBase::INT : TBase::BYTE;
      // Text records how the type came about: empty for a plain number, "byte" for a byte literal,
      // "decorated" when a type in brackets follows. So 5(BYTE) ends with base BYTE and Text
      // "decorated".
      e->Text = At(TTok::NUMBER) ? "" : "byte";
      ++i_;
      if (IsSym("(") && Peek(1).Kind == TTok::KEYWORD) {
        ++i_;
        e->Decorated.Base = Primitive();
        e->Text = "decorated";
        ExpectSym(")");
      }
    } else if (IsWord("TRUE") || IsWord("FALSE")) {
      e = NewExpr(TExprKind::BOOLEAN, pos);
      e->Value = IsWord("TRUE") ? 1 : 0;
      ++i_;
    } else if (At(TTok::STRING)) {
      e = NewExpr(TExprKind::STRING, pos);
      e->Text = Cur().Text;
      ++i_;
    } else if (At(TTok::NAME)) {
      e = NewExpr(TExprKind::NAME, pos);
      e->Op = ExpectName();
      if (IsSym("(")) {
        e->Kind = TExprKind::CALL;
        ++i_;
        if (!IsSym(")")) ExpressionList(e->Args);
        ExpectSym(")");
      }
    } else if (IsSym("(")) {
      ++i_;
      if (IsWord("VALOF")) {
        e = Valof(pos);
      } else {
        // Brackets leave no node of their own; the inner expression is returned as it is, and
        // subscripts may still follow it.
        e = Expression();
      }
      ExpectSym(")");
    } else if (IsSym("[")) {
      ++i_;
      PExpr first = Expression();
      if (IsWord("FROM") || IsWord("FOR")) {
        // A segment has three arguments in fixed places: the array, the start and the length. A
        // part not written is null, so [a FOR 4] gives a, null, 4 and [a FROM 2] gives a, 2, null.
        e = NewExpr(TExprKind::SEGMENT, pos);
        e->Args.push_back(std::move(first));
        if (IsWord("FROM")) {
          ++i_;
          e->Args.push_back(Expression());
        } else {
          e->Args.push_back(nullptr);
        }
        if (IsWord("FOR")) {
          ++i_;
          e->Args.push_back(Expression());
        } else {
          e->Args.push_back(nullptr);
        }
        ExpectSym("]");
      } else {
        // Without FROM or FOR the brackets hold a table, and [x] is a table of one element.
        e = NewExpr(TExprKind::TABLE, pos);
        e->Args.push_back(std::move(first));
        while (IsSym(",")) {
          ++i_;
          e->Args.push_back(Expression());
        }
        ExpectSym("]");
      }
    } else {
      Fail("an operand");
    }
    // Each round wraps what was read so far, so a[1][2] is subscript 2 of subscript 1 of a. Being
    // a loop, a long row of subscripts uses no extra depth.
    while (IsSym("[")) {
      PExpr s = NewExpr(TExprKind::SUBSCRIPT, Cur().Pos);
      ++i_;
      s->Args.push_back(std::move(e));
      s->Args.push_back(Expression());
      ExpectSym("]");
      e = std::move(s);
    }
    return e;
  }

 private:
  const std::vector<TToken>& t_;
  TDiagnostics& diags_;
  const TUseLoader& use_;
  size_t i_ = 0;
  int depth_ = 0;
  // The VALOFs of the process being read, declared before it; none outside a process.
  std::vector<std::unique_ptr<TDecl>>* valofs_ = nullptr;
  // Numbers the VALOF functions through the whole token vector, so no two of them share a name,
  // even in different processes.
  int valof_count_ = 0;
};

}  // namespace

// Adds to decls and returns no verdict: after an error decls holds whatever could still be read,
// so the caller has to ask diags before relying on it.
void Parse(const std::vector<TToken>& tokens, TDiagnostics& diags, const TUseLoader& use,
           std::vector<std::unique_ptr<TDecl>>& decls) {
  TParser p(tokens, diags, use);
  p.Program(decls);
}

}  // namespace veldocc
