/*
 * Checks a parsed program and decorates its tree in one walk: names become symbols, and
 * expressions get a type and, where possible, a folded value. Declare, Process and Expr work down
 * the tree, sharing the scope stack, the current depth and the stack of use sets. A routine is
 * bound after its body, so its effects on formals and outer names are already summarised when a
 * call is met. Those summaries, with the uses gathered per component, feed the rules on what the
 * components of a PAR may share. A failed expression gets the ERROR type, which quiets follow-up
 * messages.
 */
#include "compiler/checker.h"

#include <algorithm>
#include <map>
#include <set>

namespace veldocc {

// Takes 128 bits so that a sum or product of two 64-bit operands can be tested before it is
// narrowed: 200 + 100 as BYTE arrives here as 300 and is refused. INT and INT32 both fall to the
// default range.
bool Fits(TBase base, __int128 v) {
  switch (base) {
    case TBase::BYTE: return v >= 0 && v <= 255;
    case TBase::BOOL: return v == 0 || v == 1;
    case TBase::INT16: return v >= -32768 && v <= 32767;
    case TBase::INT64: return v >= INT64_MIN && v <= INT64_MAX;
    default: return v >= INT32_MIN && v <= INT32_MAX;
  }
}

namespace {

// The width that Wrap, the shifts and MOSTPOS/MOSTNEG work in. INT and INT32 share the default of
// 32.
int Bits(TBase b) {
  switch (b) {
    case TBase::BYTE: return 8;
    case TBase::INT16: return 16;
    case TBase::INT64: return 64;
    default: return 32;
  }
}

// A modulo result in the type's range.
int64_t Wrap(TBase b, __int128 v) {
  // Keeps the low bits and then reads them as two's complement, except for BYTE, which is
  // unsigned. INT16 32767 + 1 is 32768, whose top bit is set, so it becomes 32768 - 65536 =
  // -32768; BYTE 300 becomes 300 - 256 = 44. The mask is built in 128 bits because a shift by 64
  // would be undefined in a 64-bit type.
  const int bits = Bits(b);
  const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << bits) - 1;
  unsigned __int128 u = static_cast<unsigned __int128>(v) & mask;
  if (b == TBase::BYTE) return static_cast<int64_t>(u);
  if (u >> (bits - 1))
    return static_cast<int64_t>(static_cast<__int128>(u) - (static_cast<__int128>(1) << bits));
  return static_cast<int64_t>(u);
}

// Leaves Dims empty, which is how the checks recognise a single value as opposed to an array.
TType Scalar(TBase b) {
  TType t;
  t.Base = b;
  return t;
}

// What a component of a PAR does to the names declared outside it.
struct TUse {
  // Read and Written describe data, Input and Output the two ends of a channel. The ends are kept
  // apart because one component may input from a channel while another outputs to it.
  bool Read = false, Written = false, Input = false, Output = false;
  bool Whole = false;                      // used other than through constant subscripts
  std::set<int64_t> Elements;              // the constant subscripts it was used through
  bool InWhole = false, OutWhole = false;  // a channel array's ends, likewise
  bool FixedChange = false;                // changed (or communicated on) not through a replicator
  // Needed for a replicated PAR: a[i] changed under replicator i puts i here, which shows that the
  // replicas touch different elements. FixedChange records the opposite case, such as a[0], and
  // both can hold for one name.
  std::set<TSymbol*> Via;                  // the replicators it was changed through
  std::set<int64_t> InElements, OutElements;
  TPos Pos;
};
using TUses = std::map<TSymbol*, TUse>;

// Holds the state of one walk. Nested constructs save what they change (depth, function and
// priority flags, use sets) and put it back on the way out, so a new early return between a change
// and its restoration would corrupt the checks of all that follows.
class TChecker {
 public:
  // Both references are kept for the checker's lifetime, and the symbols it creates are stored in
  // out.
  TChecker(TDiagnostics& diags, TCheckedProgram& out) : diags_(diags), out_(out) {}

  // The outermost scope is opened first and the builtin bound in it, so the program's own
  // declarations come later in that scope and win over it in Lookup. Declarations are taken in
  // order, so a name can be used only after the place that declares it.
  void Program(TProgram& program) {
    scopes_.emplace_back();
    Builtins();
    for (auto& d : program.Decls) {
      // Once the diagnostics are full the walk ends here, and the search for the main PROC is
      // skipped too, as it would judge a program that was not fully declared.
      if (diags_.Full()) return;
      Declare(*d, true);
    }
    // Searches backwards because the last outermost PROC is the program; the PROCs before it are
    // its helpers. FUNCTIONs and PROTOCOLs after it are passed over.
    for (auto it = program.Decls.rbegin(); it != program.Decls.rend(); ++it) {
      if ((*it)->Kind == TDeclKind::PROC && !(*it)->Symbols.empty()) {
        out_.Main = (*it)->Symbols[0];
        break;
      }
    }
    // Said only when nothing else has failed, so that a program already in error is not also told
    // it lacks a main PROC.
    if (out_.Main == nullptr && !diags_.Failed()) {
      TPos p;
      diags_.Error(p, "the program needs an outermost PROC (CHAN OF BYTE keyboard, screen, error)");
      return;
    }
    if (out_.Main) {
      const auto& f = out_.Main->Decl->Formals;
      bool ok = f.size() == 3;
      for (const TFormal& x : f) {
        // Tests the resolved protocol, so a named protocol that carries a single BYTE passes as
        // well as a plain CHAN OF BYTE. A variant protocol fails, since its Items are empty.
        ok = ok && x.Type.Base == TBase::CHAN && x.Type.Dims.empty() && x.Type.Protocol &&
             x.Type.Protocol->Items.size() == 1 && x.Type.Protocol->Items[0].Base == TBase::BYTE &&
             x.Type.Protocol->Items[0].Dims.empty();
      }
      if (!ok) {
        diags_.Error(
            out_.Main->Decl->Pos,
            "the last PROC is the program and takes (CHAN OF BYTE keyboard, screen, error)");
      } else {
        // keyboard is input only, screen and error output only.
        for (size_t i = 0; i < f.size(); ++i) {
          // The summary was stored when the PROC's declaration ended and includes what the PROCs
          // it calls do with the channel, because a call charges the actual with the uses of the
          // formal. A formal with no entry was never used, so there is nothing to refuse.
          const auto it = formal_use_.find(f[i].Symbol);
          if (it == formal_use_.end()) continue;
          if (i == 0 && it->second.Output)
            diags_.Error(it->second.Pos, "'" + f[i].Name + "', the keyboard, is input only");
          if (i > 0 && it->second.Input)
            diags_.Error(it->second.Pos, "'" + f[i].Name + "' goes to the host's " +
                                             (i == 1 ? "screen" : "error stream") +
                                             ": it is output only");
        }
      }
    }
  }

 private:
  void Error(const TPos& p, const std::string& m) { diags_.Error(p, m); }

  // host.request (CHAN OF BYTE host, VAL []BYTE request, []BYTE reply, INT length): one
  // request to the host server through a host channel (screen or error), its reply cut at
  // SIZE reply. The library builds the server's requests on it.
  void Builtins() {
    // The declaration is built by hand in the shape Declare would leave, so that calls to it go
    // through the same Actuals check as calls to a PROC written in the program.
    auto d = std::make_unique<TDecl>();
    d->Kind = TDeclKind::PROC;
    d->Names.push_back("host.request");
    auto formal = [&](const std::string& name, TBase base, bool array, bool val) {
      TFormal f;
      f.Name = name;
      f.Type.Base = base;
      f.Val = val;
      if (array) {
        // An open dimension is -1 in Dims with a null bound beside it; the two vectors are kept
        // the same length, as ResolveType and Element read them side by side.
        f.Type.Dims.push_back(-1);
        f.Type.Bounds.push_back(nullptr);
      }
      if (base == TBase::CHAN) {
        f.Type.Protocol = std::make_shared<TProtocol>();
        f.Type.Protocol->Items.push_back(Scalar(TBase::BYTE));
      }
      // Actuals finds a formal's use by this symbol, so the symbol must be set before the formal
      // is copied into the list.
      f.Symbol = NewSymbol(val ? TSymKind::VALUE : TSymKind::REFERENCE, name, f.Pos);
      f.Symbol->Type = f.Type;
      d->Formals.push_back(f);
    };
    formal("host", TBase::CHAN, false, false);
    formal("request", TBase::BYTE, true, true);
    formal("reply", TBase::BYTE, true, false);
    formal("length", TBase::INT, false, false);
    // There is no body from which to learn this. Without the entry Actuals would count both ends
    // of the channel as used, and passing on the screen would then be reported as input from it.
    // With it, two PAR components that both make requests on one channel are caught as two
    // outputs.
    formal_use_[d->Formals[0].Symbol].Output = true;  // requests go out on a host channel
    TSymbol* s = NewSymbol(TSymKind::PROC, "host.request", d->Pos);
    s->Decl = d.get();
    // RemoteName looks for this label, which is what lets the builtin be called inside any
    // PROCESSOR.
    s->Label = "builtin.host.request";
    d->Symbols.push_back(s);
    Bind(s);
    // Moving the unique_ptr leaves the TDecl at its address, so the pointer just stored in s->Decl
    // still points at it.
    builtins_.push_back(std::move(d));
  }

  // The symbol is owned by out_.Symbols and held through a unique_ptr, so its address stays valid
  // as that vector grows. Depth is taken from depth_ at this moment: a caller that opens a level
  // must raise depth_ first, or the name will look as if it were declared outside. Creating a
  // symbol does not make it visible; Bind does.
  TSymbol* NewSymbol(TSymKind kind, const std::string& name, const TPos& pos) {
    out_.Symbols.push_back(std::make_unique<TSymbol>());
    TSymbol* s = out_.Symbols.back().get();
    s->Kind = kind;
    s->Name = name;
    s->Pos = pos;
    s->Depth = depth_;
    return s;
  }
  void Bind(TSymbol* s) { scopes_.back().push_back(s); }
  // Goes from the innermost scope outwards, and backwards within a scope, so the latest
  // declaration of a name hides earlier ones, even in the same scope. Returns nullptr for an
  // unknown name and leaves the message to the caller.
  TSymbol* Lookup(const std::string& name) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      for (auto jt = it->rbegin(); jt != it->rend(); ++jt)
        if ((*jt)->Name == name) return *jt;
    return nullptr;
  }

  // ---- types ----

  void ResolveType(TType& t, bool allow_open) {
    // A named protocol without items is still just a reference by name; it is replaced by the
    // declared protocol, which is then shared by the types that name it. Errors for a type without
    // an expression use pos_, so callers set it beforehand.
    if (t.Base == TBase::CHAN && t.Protocol && !t.Protocol->Name.empty() &&
        t.Protocol->Items.empty()) {
      TSymbol* s = Lookup(t.Protocol->Name);
      if (!s || s->Kind != TSymKind::PROTOCOL) {
        Error(pos_, "'" + t.Protocol->Name + "' is not a protocol");
        t.Base = TBase::ERROR;
      } else {
        t.Protocol = s->Protocol;
      }
    } else if (t.Base == TBase::CHAN && t.Protocol) {
      for (size_t i = 0; i < t.Protocol->Items.size(); ++i) {
        // A counted item is the one place where a protocol's array may be left open, since its
        // count travels with it; the flag is passed on as allow_open.
        const bool counted =
            i < t.Protocol->CountOf.size() && t.Protocol->CountOf[i] != TBase::NONE;
        if (counted && !IsInteger(t.Protocol->CountOf[i]))
          Error(pos_, "a counted array's count is an integer");
        ResolveType(t.Protocol->Items[i], counted);
      }
    }
    // A bad size marks the type as ERROR but the loop goes on, so that the remaining dimensions
    // are still checked and reported.
    for (size_t i = 0; i < t.Dims.size(); ++i) {
      TExpr* b = i < t.Bounds.size() ? t.Bounds[i].get() : nullptr;
      if (!b) {
        if (!allow_open) {
          Error(pos_, "an array needs a size here");
          t.Base = TBase::ERROR;
        }
        t.Dims[i] = -1;
        continue;
      }
      Expr(*b);
      // The bound has already been reported, so only the mark is passed on.
      if (b->Type.IsError()) {
        t.Base = TBase::ERROR;
        continue;
      }
      // Value means something only once Constant is set, so this test has to come before the range
      // test that follows.
      if (!b->Constant || b->Type.Base != TBase::INT || !b->Type.Dims.empty()) {
        Error(b->Pos, "an array size must be a constant INT");
        t.Base = TBase::ERROR;
      } else if (b->Value <= 0 || b->Value > (1 << 24)) {
        Error(b->Pos, "an array size must be from 1 to 16777216");
        t.Base = TBase::ERROR;
      } else {
        t.Dims[i] = b->Value;
      }
    }
  }

  // ---- declarations ----

  void Declare(TDecl& d, bool outermost) {
    // Stands in as the position for messages from ResolveType, since a TType carries none of its
    // own.
    pos_ = d.Pos;
    switch (d.Kind) {
      case TDeclKind::VARIABLE: {
        ResolveType(d.Type, false);
        if (outermost) Error(d.Pos, "variables are declared inside a PROC");
        for (size_t i = 0; i < d.Names.size(); ++i) {
          // A single timer becomes a TIMER symbol, which the PAR rules let components share. An
          // array of timers stays a VARIABLE with a TIMER base.
          TSymbol* s =
              NewSymbol(d.Type.Base == TBase::TIMER && d.Type.Dims.empty() ? TSymKind::TIMER
                                                                           : TSymKind::VARIABLE,
                        d.Names[i], d.NamePos[i]);
          s->Type = d.Type;
          d.Symbols.push_back(s);
          Bind(s);
        }
        return;
      }
      case TDeclKind::PROTOCOL: {
        auto p = std::make_shared<TProtocol>();
        p->Name = d.Names[0];
        if (!d.Variants.empty()) {
          p->IsVariant = true;
          // Each variant is copied into the protocol after its item types are resolved; copied
          // earlier, it would keep unresolved sizes. A repeated tag is reported but still added,
          // and TagIndex then finds the first one.
          for (TVariant& v : d.Variants) {
            for (const TVariant& w : p->Variants)
              if (w.Tag == v.Tag) Error(v.Pos, "tag '" + v.Tag + "' is given twice");
            for (size_t i = 0; i < v.Items.size(); ++i) {
              const TBase count = i < v.CountOf.size() ? v.CountOf[i] : TBase::NONE;
              ResolveType(v.Items[i], count != TBase::NONE);
              if (v.Items[i].Base == TBase::CHAN || v.Items[i].Base == TBase::TIMER)
                Error(v.Pos, "a protocol carries data");
            }
            p->Variants.push_back(v);
          }
          // The tag is sent as one byte holding the variant's index, so 0 to 255 are the indexes
          // available.
          if (p->Variants.size() > 256) Error(d.Pos, "a protocol has at most 256 tags");
        }
        for (size_t i = 0; i < d.ProtocolItems.size(); ++i) {
          TType& t = d.ProtocolItems[i];
          const TBase count = i < d.CountOf.size() ? d.CountOf[i] : TBase::NONE;
          ResolveType(t, count != TBase::NONE);
          if (t.Base == TBase::CHAN || t.Base == TBase::TIMER)
            Error(d.Pos, "a protocol carries data");
          if (count != TBase::NONE && !IsInteger(count))
            Error(d.Pos, "a counted array's count is an integer");
          p->Items.push_back(t);
          p->CountOf.push_back(count);
        }
        protocols_.push_back(p);
        TSymbol* s = NewSymbol(TSymKind::PROTOCOL, d.Names[0], d.Pos);
        s->Protocol = p;
        d.Symbols.push_back(s);
        Bind(s);
        return;
      }
      case TDeclKind::PLACE: {
        TSymbol* s = Lookup(d.Names[0]);
        Expr(*d.Value);
        if (!s) {
          Error(d.NamePos[0], "'" + d.Names[0] + "' is not declared");
        } else if (s->Kind != TSymKind::VARIABLE || s->Type.Base != TBase::CHAN ||
                   s->Type.IsArray()) {
          Error(d.NamePos[0], "only a channel can be placed, on a link");
        } else if (!d.Value->Constant || d.Value->Value < 0 || d.Value->Value > 8) {
          Error(d.Value->Pos,
                "a channel is placed AT 0 to 3 (link outputs), 4 to 7 (link inputs) or 8 (the "
                "event)");
        } else {
          // Link channels are words of four bytes from the base address: AT 5 gives the text
          // "#80000000+20". The label and Value are set on the symbol so that ChannelOf can later
          // refuse the wrong direction.
          s->Slot = Numbered("#80000000+", d.Value->Value * 4);
          s->Label = "placed";
          s->Value = d.Value->Value;
          // Outside a PROCESSOR processor_ is -1, and the placement is then recorded for processor
          // 0.
          out_.Placements.push_back(
              {processor_ < 0 ? 0 : processor_, d.Value->Value, d.Value->Pos});
          d.Symbols.push_back(s);
        }
        return;
      }
      case TDeclKind::VAL_ABBREV: {
        // Checked before the new name is bound, so a value that mentions the same name means the
        // earlier declaration.
        Expr(*d.Value);
        TType t = d.Value->Type;
        if (d.Type.Base != TBase::NONE) {
          ResolveType(d.Type, true);
          if (!SameType(d.Type, t)) {
            Error(d.Value->Pos, "the value is " + TypeName(t) + ", not " + TypeName(d.Type));
          }
        }
        if (t.Base == TBase::CHAN || t.Base == TBase::TIMER) {
          Error(d.Value->Pos, "a VAL names a value, not a channel or timer");
        }
        // The symbol starts as a plain VALUE and is refined below. Its type is the expression's
        // own, so a size the expression knows is kept even when the written type leaves it open.
        TSymbol* s = NewSymbol(TSymKind::VALUE, d.Names[0], d.NamePos[0]);
        s->Type = t;
        s->ReadOnly = true;
        // The value and bytes move to the symbol, and a later NAME copies them back into its
        // expression. That is how a named table can be subscripted, or a named number used as an
        // array size, at compile time.
        if (d.Value->Constant) {
          s->Kind = TSymKind::CONSTANT;
          s->Value = d.Value->Value;
          s->Bytes = d.Value->Text;
        } else if (t.IsArray()) {
          // An array known only at run time is reached by reference and not copied into the name.
          // ReadOnly stays set, so IsVariable refuses it as a target although its kind is
          // REFERENCE.
          s->Kind = TSymKind::REFERENCE;
          if (!IsVariable(*d.Value, false) && d.Value->Kind != TExprKind::TABLE) {
            Error(d.Value->Pos, "an array VAL names a variable, a segment, a table or a constant");
          }
        }
        d.Symbols.push_back(s);
        Bind(s);
        return;
      }
      case TDeclKind::ABBREV: {
        Expr(*d.Value);
        ResolveType(d.Type, true);
        if (!d.Value->Type.IsError() && !SameType(d.Type, d.Value->Type)) {
          Error(d.Value->Pos,
                "the abbreviated name is " + TypeName(d.Value->Type) + ", not " + TypeName(d.Type));
        }
        // Asks for a writable variable, so a VAL name or a replicator cannot gain a second,
        // writable name this way.
        if (!IsVariable(*d.Value, true)) {
          Error(d.Value->Pos,
                "an abbreviation names a variable, an element, a segment or a channel");
        }
        TSymbol* s = NewSymbol(TSymKind::REFERENCE, d.Names[0], d.NamePos[0]);
        // Taken from what is named and not from the written type, for the same reason as with a
        // VAL: known sizes survive an open declaration.
        s->Type = d.Value->Type;
        if (d.Type.Base == TBase::TIMER) s->Kind = TSymKind::TIMER;
        d.Symbols.push_back(s);
        Bind(s);
        return;
      }
      case TDeclKind::PROC:
      case TDeclKind::FUNCTION: {
        const bool func = d.Kind == TDeclKind::FUNCTION;
        // Created at the depth of the surrounding scope, before depth_ is raised for the formals,
        // so that it counts as declared outside its own body.
        TSymbol* s = NewSymbol(func ? TSymKind::FUNCTION : TSymKind::PROC, d.Names[0], d.Pos);
        s->Decl = &d;
        s->Nested = !outermost;
        d.Symbols.push_back(s);
        for (TType& r : d.Results) {
          ResolveType(r, false);
          if (r.IsArray() || r.Base == TBase::CHAN || r.Base == TBase::TIMER)
            Error(d.Pos, "a FUNCTION returns values of primitive types");
        }
        // The formals get a scope and depth of their own, one level outside the body's
        // declarations. The test on body_uses below relies on this to tell formals, locals and
        // outer names apart.
        scopes_.emplace_back();
        ++depth_;
        const bool was_function = in_function_;
        in_function_ = func;
        const bool was_high = high_priority_;
        high_priority_ = false;  // a routine's body is checked where it is declared
        for (TFormal& f : d.Formals) {
          pos_ = f.Pos;
          ResolveType(f.Type, true);
          if (func && !f.Val) Error(f.Pos, "a FUNCTION's formals are VAL");
          // A VAL array is passed as a REFERENCE, as with a VAL abbreviation, while ReadOnly keeps
          // the body from changing it. A timer keeps the TIMER kind whatever else is said.
          TSymKind k = f.Val ? TSymKind::VALUE : TSymKind::REFERENCE;
          if (f.Type.Base == TBase::TIMER) k = TSymKind::TIMER;
          if (f.Val && f.Type.IsArray()) k = TSymKind::REFERENCE;
          if (f.Val && (f.Type.Base == TBase::CHAN || f.Type.Base == TBase::TIMER))
            Error(f.Pos, "a channel or timer formal cannot be VAL");
          TSymbol* fs = NewSymbol(k, f.Name, f.Pos);
          fs->Type = f.Type;
          fs->ReadOnly = f.Val;
          fs->IsFormal = true;
          f.Symbol = fs;
          Bind(fs);
        }
        const int was_fdepth = function_depth_;
        // Names with a depth below this one lie outside the FUNCTION, and Target refuses to change
        // them. The formals sit exactly at this depth.
        if (func) function_depth_ = depth_;
        TUses body_uses;
        // The body's uses are collected apart from those of the PAR component the routine happens
        // to be declared in. Declaring a PROC does nothing to the names it mentions; they are
        // charged to whoever calls it. The old set stack must be swapped back before anything
        // after the body is checked.
        std::vector<TUses*> saved_uses;
        saved_uses.swap(uses_);
        uses_.push_back(&body_uses);
        // Process would close the body's scope before the results are checked, so its steps are
        // written out here with the results inside. For other routines the body goes through
        // Process as usual.
        if (d.Body && func) {
          // The VALOF's declarations are in scope for its results.
          scopes_.emplace_back();
          ++depth_;
          for (auto& x : d.Body->Decls) Declare(*x, false);
          for (auto& c : d.Body->Body) Process(*c);
          for (PExpr& r : d.ResultExprs) ValueExpr(*r);
          --depth_;
          scopes_.pop_back();
        } else {
          if (d.Body) Process(*d.Body);
          for (PExpr& r : d.ResultExprs) ValueExpr(*r);
        }
        uses_.swap(saved_uses);
        // Sorts the uses by depth: a formal of this routine goes to formal_use_, a name from
        // further out to free_use_ under the routine's symbol, and deeper names are locals and are
        // dropped. It must run while depth_ is still the formals' depth. Calls in the body have
        // already added the outer names of the routines they call, so the summary covers indirect
        // uses as well.
        for (auto& [sym, u] : body_uses) {
          if (sym->IsFormal && sym->Depth == depth_)
            formal_use_[sym] = u;
          else if (sym->Depth < depth_)
            free_use_[s][sym] = u;
        }
        function_depth_ = was_fdepth;
        // The results of a VALOF operand are not written anywhere, so their types are copied from
        // the expressions. The comparison that follows then finds them equal.
        if (func && d.InferResults) {
          d.Results.clear();
          for (PExpr& r : d.ResultExprs) {
            if (!r->Type.IsError() &&
                (r->Type.IsArray() || r->Type.Base == TBase::CHAN || r->Type.Base == TBase::TIMER))
              Error(r->Pos, "a VALOF gives values of primitive types");
            d.Results.push_back(r->Type);
          }
        }
        if (func) {
          if (d.ResultExprs.size() != d.Results.size()) {
            Error(d.Pos, Numbered("the FUNCTION has ", d.Results.size()) +
                             Numbered(" results but gives ", d.ResultExprs.size()));
          } else {
            for (size_t i = 0; i < d.Results.size(); ++i)
              ExpectType(*d.ResultExprs[i], d.Results[i]);
          }
          if (d.Results.size() > 3) Error(d.Pos, "a FUNCTION returns at most three values");
        }
        // The flags go back to the caller's values, since a routine may be declared in the middle
        // of a PAR or another routine.
        in_function_ = was_function;
        high_priority_ = was_high;
        --depth_;
        scopes_.pop_back();
        Bind(s);  // in scope from here on: no recursion
        return;
      }
    }
  }

  // ---- expressions ----

  bool IsVariable(const TExpr& e, bool writable) {
    // Tells whether an expression names storage, and with writable set, storage that may be
    // changed. An undeclared name has no symbol and counts as a variable, because it has been
    // reported already. A constant passes when it need not be written. Subscripts and segments are
    // judged by the array beneath them.
    switch (e.Kind) {
      case TExprKind::NAME:
        if (!e.Symbol) return true;
        if (e.Symbol->Kind == TSymKind::TIMER) return true;
        if (e.Symbol->Kind != TSymKind::VARIABLE && e.Symbol->Kind != TSymKind::REFERENCE)
          return !writable && e.Symbol->Kind == TSymKind::CONSTANT;
        return !writable || !e.Symbol->ReadOnly;
      case TExprKind::SUBSCRIPT:
      case TExprKind::SEGMENT: return IsVariable(*e.Args[0], writable);
      default: return false;
    }
  }

  // Strips subscripts and segments down to the name, so m[i][j] gives m. Calls, tables and other
  // expressions have no base and give nullptr, which callers must allow for.
  TSymbol* BaseSymbol(const TExpr& e) {
    if (e.Kind == TExprKind::NAME) return e.Symbol;
    if (e.Kind == TExprKind::SUBSCRIPT || e.Kind == TExprKind::SEGMENT)
      return BaseSymbol(*e.Args[0]);
    return nullptr;
  }

  // Inside PROCESSOR n (n > 0) only names declared in it, constants and the outermost PROCs
  // and FUNCTIONs may be used: the rest lives in another processor's memory.
  void RemoteName(TSymbol* s, const TPos& pos) {
    // Nothing is restricted outside a PROCESSOR or in PROCESSOR 0. Otherwise the symbol's depth
    // decides: what was declared at processor_depth_ or deeper belongs to the processor being
    // checked.
    if (processor_ <= 0 || s->Depth >= processor_depth_) return;
    const bool routine = s->Kind == TSymKind::PROC || s->Kind == TSymKind::FUNCTION;
    if (s->Kind == TSymKind::CONSTANT || s->Kind == TSymKind::PROTOCOL || (routine && !s->Nested) ||
        s->Label == "builtin.host.request")
      return;
    Error(pos, "'" + s->Name + "' belongs to another processor; PROCESSOR " +
                   std::to_string(processor_) +
                   " uses only what is declared in it, constants and the outermost PROCs");
  }

  // Silent when either side is already in error, so that one mistake gives one message.
  void ExpectType(TExpr& e, const TType& t) {
    if (e.Type.IsError() || t.IsError()) return;
    if (!SameType(e.Type, t))
      Error(e.Pos, "this is " + TypeName(e.Type) + " where " + TypeName(t) + " is needed");
  }

  void ExpectInt(TExpr& e) { ExpectType(e, Scalar(TBase::INT)); }

  // Callers pass checked for operators on which overflow is an error, and clear it when the value
  // has been wrapped or is known to fit. After an overflow the expression still becomes a constant
  // of its type with value 0, so the checks around it can go on.
  void SetConst(TExpr& e, TBase b, __int128 v, bool checked) {
    if (checked && !Fits(b, v)) {
      Error(e.Pos, "the constant overflows " + TypeName(Scalar(b)));
      v = 0;
    }
    e.Constant = true;
    e.Value = static_cast<int64_t>(v);
    e.Type = Scalar(b);
  }

  void Use(TSymbol* s, bool write, const TPos& p, int64_t element = -1) {
    if (!s) return;
    for (TUses* u : uses_) {
      TUse& x = (*u)[s];
      if (write)
        x.Written = true;
      else
        x.Read = true;
      if (element >= 0)
        x.Elements.insert(element);
      else
        x.Whole = true;
      if (x.Pos.Line == 0) x.Pos = p;
    }
  }
  // A constant subscript straight on a name: the element it picks.
  static int64_t ConstElement(const TExpr& e) {
    if (e.Kind == TExprKind::SUBSCRIPT && e.Args[0]->Kind == TExprKind::NAME && e.Args[1]->Constant)
      return e.Args[1]->Value;
    return -1;
  }
  // Like Use, but each end has its own element set: an input on c[1] and an output on c[1] in
  // different components are the two ends of one conversation and must not look like a clash.
  void UseChannel(TSymbol* s, bool output, const TPos& p, int64_t element = -1) {
    if (!s) return;
    for (TUses* u : uses_) {
      TUse& x = (*u)[s];
      if (output) {
        x.Output = true;
        if (element >= 0)
          x.OutElements.insert(element);
        else
          x.OutWhole = true;
      } else {
        x.Input = true;
        if (element >= 0)
          x.InElements.insert(element);
        else
          x.InWhole = true;
      }
      if (x.Pos.Line == 0) x.Pos = p;
    }
  }

  void Expr(TExpr& e) {
    // Limits the recursion so that a very deep expression gives a message and not a stack
    // overflow: 400 levels pass and the 401st is refused. Both ways out lower the counter again.
    if (++expr_depth_ > 400) {
      Error(e.Pos, "expression nested too deeply");
      e.Type.Base = TBase::ERROR;
      --expr_depth_;
      return;
    }
    ExprInner(e);
    --expr_depth_;
  }

  void ExprInner(TExpr& e) {
    // Starting from ERROR means that an early return after a message leaves the expression marked,
    // without a further step. A node can be visited more than once (an input's channel is), so a
    // visit must give the same result when repeated.
    e.Type = Scalar(TBase::ERROR);
    switch (e.Kind) {
      case TExprKind::NUMBER: {
        TBase b = e.Decorated.Base;
        if (b == TBase::ERROR) return;
        if (b == TBase::BOOL || !IsInteger(b)) {
          Error(e.Pos, "a number cannot be " + TypeName(Scalar(b)));
          return;
        }
        // Wide enough to hold the literal as written before it is read as a bit pattern:
        // 4294967295 as INT becomes 4294967295 - 4294967296 = -1. INT64 is left out, as the number
        // fits it as it stands, and so are literals whose Text is "byte".
        __int128 v = e.Value;
        // #hex literals give the bit pattern of the type.
        if (e.Text != "byte" && v > INT32_MAX && v <= UINT32_MAX && b != TBase::INT64)
          v -= (static_cast<__int128>(1) << 32);
        // The same reading for 16 bits: 65535 becomes -1 and 32768 becomes -32768. 65536 is left
        // alone and SetConst reports that it overflows.
        if (b == TBase::INT16 && e.Value > 32767 && e.Value <= 65535) v = e.Value - 65536;
        SetConst(e, b, v, true);
        return;
      }
      case TExprKind::BOOLEAN: SetConst(e, TBase::BOOL, e.Value, false); return;
      case TExprKind::STRING: {
        e.Type = Scalar(TBase::BYTE);
        e.Type.Dims.push_back(static_cast<int64_t>(e.Text.size()));
        e.Constant = !e.Text.empty();
        if (e.Text.empty())
          Error(e.Pos, "an empty string has no type; a table has at least one component");
        return;
      }
      // The first component sets the type and the others must match it. While all components so
      // far are constant, their bytes are appended lowest first, so INT16 258 is stored as 2, 1;
      // the SUBSCRIPT case reads them back in that order. Nested constant tables add the bytes
      // they have already built.
      case TExprKind::TABLE: {
        TType t;
        bool constant = true;
        std::string bytes;
        for (PExpr& a : e.Args) {
          Expr(*a);
          if (t.Base == TBase::NONE)
            t = a->Type;
          else
            ExpectType(*a, t);
          constant = constant && a->Constant;
          if (constant && a->Type.Dims.empty()) {
            for (int i = 0; i < ScalarBytes(a->Type.Base); ++i)
              bytes += static_cast<char>((static_cast<uint64_t>(a->Value) >> (8 * i)) & 0xFF);
          } else if (constant) {
            bytes += a->Text;  // a constant array's components, as stored
          }
        }
        if (t.IsError()) return;
        if (t.Base == TBase::CHAN || t.Base == TBase::TIMER) {
          Error(e.Pos, "a table holds values");
          return;
        }
        // The count goes in front because dimensions run outermost first: three components of type
        // [4]INT make a [3][4]INT.
        t.Dims.insert(t.Dims.begin(), static_cast<int64_t>(e.Args.size()));
        t.Bounds.clear();
        e.Type = t;
        e.Constant = constant;
        if (constant) e.Text = bytes;
        return;
      }
      // Routines and protocols are refused here because they have no value; calls look their names
      // up in the CALL cases instead.
      case TExprKind::NAME: {
        TSymbol* s = Lookup(e.Op);
        if (!s) {
          Error(e.Pos, "'" + e.Op + "' is not declared");
          return;
        }
        if (s->Kind == TSymKind::PROC || s->Kind == TSymKind::FUNCTION ||
            s->Kind == TSymKind::PROTOCOL) {
          Error(e.Pos, "'" + e.Op + "' is a " +
                           (s->Kind == TSymKind::PROC       ? "PROC"
                            : s->Kind == TSymKind::FUNCTION ? "FUNCTION"
                                                            : "PROTOCOL") +
                           ", not a value");
          return;
        }
        // Reported, but the symbol and type are still filled in, so the rest of the expression is
        // checked normally.
        if (s->Hidden) Error(e.Pos, "'" + e.Op + "' is abbreviated here; use the abbreviation");
        RemoteName(s, e.Pos);
        e.Symbol = s;
        e.Type = s->Type;
        if (s->Kind == TSymKind::TIMER) e.Type = Scalar(TBase::TIMER);
        if (s->Kind == TSymKind::REPLICATOR) e.Type = Scalar(TBase::INT);
        // From here on the name behaves like the literal or table it stands for, and the folding
        // code need not know the difference.
        if (s->Kind == TSymKind::CONSTANT) {
          e.Constant = true;
          e.Value = s->Value;
          e.Text = s->Bytes;
        }
        if (in_function_ && s->Depth < function_depth_ && s->Kind == TSymKind::VARIABLE &&
            !s->Type.IsArray()) {
          // reading a free variable is allowed; changing one is caught at the assignment
        }
        return;
      }
      case TExprKind::SUBSCRIPT: {
        Expr(*e.Args[0]);
        Expr(*e.Args[1]);
        const TType& bt = e.Args[0]->Type;
        ExpectInt(*e.Args[1]);
        if (bt.IsError()) return;
        if (!bt.IsArray()) {
          Error(e.Pos, "a subscript needs an array, not " + TypeName(bt));
          return;
        }
        e.Type = bt.Element();
        // An open dimension is -1 and is left out, as its size is not known here. For an array of
        // 10 the subscripts 0 to 9 pass and 10 is refused.
        if (e.Args[1]->Constant && bt.Dims[0] >= 0 &&
            (e.Args[1]->Value < 0 || e.Args[1]->Value >= bt.Dims[0])) {
          Error(e.Args[1]->Pos, Numbered("subscript ", e.Args[1]->Value) +
                                    Numbered(" is outside 0 to ", bt.Dims[0] - 1));
          return;
        }
        // Only a single component is folded; picking a row of a table leaves an array that is not
        // marked constant. The loop starts at the highest byte because they are stored lowest
        // first, and the sign is then restored: the bytes 255, 255 of an INT16 give 65535 - 65536
        // = -1. BYTE components keep 0 to 255.
        if (e.Args[0]->Constant && e.Args[1]->Constant && e.Type.Dims.empty()) {
          const int n = ScalarBytes(e.Type.Base);
          const std::string& bytes = e.Args[0]->Text;
          uint64_t v = 0;
          for (int i = n - 1; i >= 0; --i) {
            const size_t k = static_cast<size_t>(e.Args[1]->Value * n + i);
            v = (v << 8) | (k < bytes.size() ? static_cast<uint8_t>(bytes[k]) : 0u);
          }
          __int128 sv = v;
          if (n == 4 && v > INT32_MAX) sv -= (static_cast<__int128>(1) << 32);
          if (n == 2 && v > 32767) sv -= 65536;
          SetConst(e, e.Type.Base, sv, false);
        }
        return;
      }
      // Args holds the array, FROM and FOR, and either of the last two may be null: no FROM starts
      // at 0, and no FOR runs to the end of the array.
      case TExprKind::SEGMENT: {
        Expr(*e.Args[0]);
        if (e.Args[1]) {
          Expr(*e.Args[1]);
          ExpectInt(*e.Args[1]);
        }
        if (e.Args[2]) {
          Expr(*e.Args[2]);
          ExpectInt(*e.Args[2]);
        }
        const TType& bt = e.Args[0]->Type;
        if (bt.IsError()) return;
        if (!bt.IsArray()) {
          Error(e.Pos, "a segment needs an array, not " + TypeName(bt));
          return;
        }
        e.Type = bt;
        e.Type.Bounds.clear();
        // -1 means the length is not known until run time. With no FOR it follows from the array:
        // FROM 2 on an array of 10 gives 8.
        int64_t n = -1;
        if (e.Args[2] && e.Args[2]->Constant)
          n = e.Args[2]->Value;
        else if (!e.Args[2] && bt.Dims[0] >= 0 && (!e.Args[1] || e.Args[1]->Constant))
          n = bt.Dims[0] - (e.Args[1] ? e.Args[1]->Value : 0);
        // A negative length can also be the result of arithmetic, as with FROM 12 on an array of
        // 10, so the conditions are repeated to tell that case from the unknown one.
        if (n < 0 && ((e.Args[2] && e.Args[2]->Constant) ||
                      (!e.Args[2] && bt.Dims[0] >= 0 && (!e.Args[1] || e.Args[1]->Constant)))) {
          Error(e.Pos, "a segment cannot have a negative length");
          e.Type.Base = TBase::ERROR;
          return;
        }
        e.Type.Dims[0] = n;
        const int64_t from = e.Args[1] && e.Args[1]->Constant ? e.Args[1]->Value : 0;
        // With FROM 6 FOR 5 on an array of 10, 6 + 5 = 11 is past the end. This must precede the
        // folding below, because substr throws when its start lies beyond the text.
        if (bt.Dims[0] >= 0 && n >= 0 && (!e.Args[1] || e.Args[1]->Constant) &&
            (from < 0 || from + n > bt.Dims[0])) {
          Error(e.Pos, Numbered("the segment lies outside its array of ", bt.Dims[0]));
          e.Type.Base = TBase::ERROR;
        }
        if (e.Args[0]->Constant && n >= 0 && (!e.Args[1] || e.Args[1]->Constant) &&
            !e.Type.IsError()) {
          // A component of the outer dimension may itself be an array, so its size in bytes is the
          // product of the inner dimensions times the base size. Taking 2 rows from row 1 of a
          // [4][3]INT16 gives 3 * 2 = 6 bytes a row: 12 bytes from offset 6.
          int64_t comp = 1;
          for (size_t i = 1; i < bt.Dims.size(); ++i) comp *= bt.Dims[i];
          const int64_t sz = comp * ScalarBytes(bt.Base);
          e.Constant = n > 0;
          e.Text =
              e.Args[0]->Text.substr(static_cast<size_t>(from * sz), static_cast<size_t>(n * sz));
        }
        return;
      }
      case TExprKind::MONADIC: {
        Expr(*e.Args[0]);
        TExpr& a = *e.Args[0];
        if (a.Type.IsError()) return;
        const TBase b = a.Type.Base;
        if (a.Type.IsArray()) {
          Error(e.Pos, "'" + e.Op + "' needs a value, not an array");
          return;
        }
        if (e.Op == "NOT") {
          ExpectType(a, Scalar(TBase::BOOL));
          e.Type = Scalar(TBase::BOOL);
          if (a.Constant) SetConst(e, TBase::BOOL, a.Value == 0, false);
          return;
        }
        if (!IsInteger(b)) {
          Error(e.Pos, "'" + e.Op + "' needs an integer, not " + TypeName(a.Type));
          return;
        }
        e.Type = a.Type;
        // "-" reports overflow while MINUS wraps: for INT16 -32768 the first gives 32768, which is
        // refused, and the second gives -32768 again. The remaining case inverts the bits, and
        // Wrap brings the result into range, so BYTE 0 becomes 255.
        if (a.Constant) {
          if (e.Op == "-")
            SetConst(e, b, -static_cast<__int128>(a.Value), true);
          else if (e.Op == "MINUS")
            SetConst(e, b, Wrap(b, -static_cast<__int128>(a.Value)), false);
          else
            SetConst(e, b, Wrap(b, ~static_cast<__int128>(a.Value)), false);
        }
        return;
      }
      case TExprKind::DYADIC: Dyadic(e); return;
      case TExprKind::CONVERSION: {
        Expr(*e.Args[0]);
        TExpr& a = *e.Args[0];
        const TBase to = e.Decorated.Base;
        if (a.Type.IsError() || to == TBase::ERROR) return;
        if (a.Type.IsArray() || a.Type.Base == TBase::CHAN || a.Type.Base == TBase::TIMER) {
          Error(e.Pos, "a conversion needs a value of a primitive type");
          return;
        }
        // The type changes whether or not the operand is constant. A constant that does not fit is
        // reported and folded to 0, so 300 to BYTE gives one message and a usable expression.
        e.Type = Scalar(to);
        if (a.Constant) {
          if (!Fits(to, a.Value))
            Error(e.Pos, Numbered("the value ", a.Value) + " does not fit " + TypeName(e.Type));
          SetConst(e, to, Fits(to, a.Value) ? a.Value : 0, false);
        }
        return;
      }
      case TExprKind::MOSTPOS:
      case TExprKind::MOSTNEG: {
        const TBase b = e.Decorated.Base;
        if (!IsInteger(b)) {
          Error(e.Pos, "MOSTPOS and MOSTNEG take an integer type");
          return;
        }
        // BYTE has no sign, so its limits are 0 and 255. The others follow from the width: for
        // INT16, 2^15 - 1 = 32767 and -32768. The shift is done in 128 bits so that the limits of
        // INT64 do not overflow on the way.
        const int bits = Bits(b);
        __int128 v;
        if (b == TBase::BYTE)
          v = e.Kind == TExprKind::MOSTPOS ? 255 : 0;
        else
          v = e.Kind == TExprKind::MOSTPOS ? ((static_cast<__int128>(1) << (bits - 1)) - 1)
                                           : -(static_cast<__int128>(1) << (bits - 1));
        SetConst(e, b, v, false);
        return;
      }
      case TExprKind::SIZE: {
        Expr(*e.Args[0]);
        const TType& t = e.Args[0]->Type;
        e.Type = Scalar(TBase::INT);
        if (t.IsError()) return;
        if (!t.IsArray()) {
          Error(e.Pos, "SIZE needs an array");
          return;
        }
        // Constant whenever the outer size is known, even if the array's contents are not. For an
        // open array it stays an INT worked out at run time.
        if (t.Dims[0] >= 0) SetConst(e, TBase::INT, t.Dims[0], false);
        return;
      }
      case TExprKind::CALL: {
        TSymbol* s = Lookup(e.Op);
        for (PExpr& a : e.Args) Expr(*a);
        if (!s) {
          Error(e.Pos, "'" + e.Op + "' is not declared");
          return;
        }
        if (s->Kind != TSymKind::FUNCTION) {
          Error(e.Pos, "'" + e.Op + "' is not a FUNCTION");
          return;
        }
        // The symbol is set before the result count is looked at, because a multiple assignment
        // reads the FUNCTION's results through it after this expression has been given the ERROR
        // type.
        e.Symbol = s;
        RemoteName(s, e.Pos);
        // The arguments have been through Expr above, which Actuals relies on for their types and
        // symbols.
        Actuals(*s->Decl, e.Args, e.Pos);
        if (s->Decl->Results.size() != 1) {
          e.Type.Base = TBase::ERROR;
          if (!multi_ok_)
            Error(e.Pos,
                  "a FUNCTION with several results is called only on the right of an assignment");
          return;
        }
        e.Type = s->Decl->Results[0];
        return;
      }
    }
  }

  // Works in stages: operands, agreement of types, then the logical, comparing and arithmetic
  // groups. The type is set even when the operands are not constant; a value is added only when
  // both are.
  void Dyadic(TExpr& e) {
    Expr(*e.Args[0]);
    Expr(*e.Args[1]);
    TExpr& a = *e.Args[0];
    TExpr& b = *e.Args[1];
    if (a.Type.IsError() || b.Type.IsError()) return;
    const std::string& op = e.Op;
    if (a.Type.IsArray() || b.Type.IsArray() || a.Type.Base == TBase::CHAN ||
        a.Type.Base == TBase::TIMER || b.Type.Base == TBase::CHAN || b.Type.Base == TBase::TIMER) {
      Error(e.Pos, "'" + op + "' needs values, not arrays, channels or timers");
      return;
    }
    const TBase t = a.Type.Base;
    const bool shift = op == "<<" || op == ">>";
    // A shift's count is an INT whatever is being shifted, so it is exempt from the rule that both
    // operands have one type.
    if (shift) {
      ExpectInt(b);
    } else if (a.Type.Base != b.Type.Base) {
      Error(e.Pos, "'" + op + "' needs operands of one type, not " + TypeName(a.Type) + " and " +
                       TypeName(b.Type));
      return;
    }
    const bool logic = op == "AND" || op == "OR";
    const bool compare = op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" ||
                         op == ">=" || op == "AFTER";
    if (logic) {
      if (t != TBase::BOOL) {
        Error(e.Pos, "'" + op + "' needs BOOL operands");
        return;
      }
      e.Type = Scalar(TBase::BOOL);
      if (a.Constant && b.Constant)
        SetConst(e, TBase::BOOL, op == "AND" ? (a.Value && b.Value) : (a.Value || b.Value), false);
      return;
    }
    if (compare) {
      if (t == TBase::BOOL && op != "=" && op != "<>") {
        Error(e.Pos, "'" + op + "' compares numbers, not BOOL");
        return;
      }
      if (op == "AFTER" && !IsInteger(t)) return;
      e.Type = Scalar(TBase::BOOL);
      if (a.Constant && b.Constant) {
        // AFTER compares on a circle, as clock values wrap: the first is later if the wrapped
        // difference is positive. For INT, -2147483648 AFTER 2147483647 has the difference
        // -4294967295, which wraps to 1, so it is true although plain > would say false.
        const int64_t x = a.Value, y = b.Value;
        bool r = false;
        if (op == "=")
          r = x == y;
        else if (op == "<>")
          r = x != y;
        else if (op == "<")
          r = x < y;
        else if (op == ">")
          r = x > y;
        else if (op == "<=")
          r = x <= y;
        else if (op == ">=")
          r = x >= y;
        else
          r = Wrap(t, static_cast<__int128>(x) - y) > 0;
        SetConst(e, TBase::BOOL, r, false);
      }
      return;
    }
    if (!IsInteger(t)) {
      Error(e.Pos, "'" + op + "' needs integers, not " + TypeName(a.Type));
      return;
    }
    e.Type = a.Type;
    // Caught even when the dividend is not constant. Returning here also keeps the folding below
    // from dividing by zero in the compiler itself.
    if (b.Constant && (op == "/" || op == "\\") && b.Value == 0) {
      Error(b.Pos, "division by zero");
      return;
    }
    // The full width is allowed and gives 0, so for INT the counts 0 to 32 pass.
    if (b.Constant && shift && (b.Value < 0 || b.Value > Bits(t))) {
      Error(b.Pos, Numbered("a shift count must be from 0 to ", Bits(t)));
      return;
    }
    if (!(a.Constant && b.Constant)) return;
    const __int128 x = a.Value, y = b.Value;
    if (op == "+")
      SetConst(e, t, x + y, true);
    else if (op == "-")
      SetConst(e, t, x - y, true);
    else if (op == "*")
      SetConst(e, t, x * y, true);
    else if (op == "/")
      SetConst(e, t, x / y, true);
    else if (op == "\\")
      SetConst(e, t, x % y, true);
    else if (op == "PLUS")
      SetConst(e, t, Wrap(t, x + y), false);
    else if (op == "MINUS")
      SetConst(e, t, Wrap(t, x - y), false);
    else if (op == "TIMES")
      SetConst(e, t, Wrap(t, x * y), false);
    else if (op == "/\\")
      SetConst(e, t, Wrap(t, x & y), false);
    else if (op == "\\/")
      SetConst(e, t, Wrap(t, x | y), false);
    else if (op == "><")
      SetConst(e, t, Wrap(t, x ^ y), false);
    else if (shift) {
      // Shifts the bit pattern and not the signed number, so >> brings in zeros: INT16 -1 >> 4 is
      // 65535 >> 4 = 4095. A count equal to the width is answered separately with 0.
      const int bits = Bits(t);
      const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << bits) - 1;
      const unsigned __int128 u = static_cast<unsigned __int128>(x) & mask;
      const unsigned __int128 r =
          y >= bits ? 0
                    : (op == "<<" ? (u << static_cast<int>(y)) & mask : u >> static_cast<int>(y));
      SetConst(e, t, Wrap(t, static_cast<__int128>(r)), false);
    }
  }

  // Actual parameters against a PROC's or FUNCTION's formals.
  void Actuals(TDecl& d, std::vector<PExpr>& args, const TPos& pos) {
    // A wrong count ends the check, since the loop below pairs arguments and formals by index. The
    // arguments must already have been through Expr.
    if (args.size() != d.Formals.size()) {
      Error(pos, "'" + d.Names[0] + Numbered("' takes ", d.Formals.size()) +
                     Numbered(" parameters, not ", args.size()));
      return;
    }
    std::vector<TSymbol*> refs;
    for (size_t i = 0; i < args.size(); ++i) {
      const TFormal& f = d.Formals[i];
      TExpr& a = *args[i];
      // An argument in error is passed over, and the others are still compared with their formals.
      if (a.Type.IsError()) continue;
      if (!SameType(f.Type, a.Type)) {
        Error(a.Pos, Numbered("parameter ", i + 1) + " of '" + d.Names[0] + "' is " +
                         TypeName(f.Type) + ", not " + TypeName(a.Type));
        continue;
      }
      if (f.Type.Base == TBase::CHAN || f.Type.Base == TBase::TIMER) {
        if (!IsVariable(a, false) || a.Constant)
          Error(a.Pos, "a channel or timer is passed by name");
        if (f.Type.Base == TBase::CHAN && f.Symbol) {
          // The caller is charged with the ends the routine's body was found to use, so a channel
          // passed to a PROC that just outputs may be input by the component beside it. With
          // nothing recorded for the formal, both ends are counted.
          TSymbol* base = BaseSymbol(a);
          const auto it = formal_use_.find(f.Symbol);
          if (it != formal_use_.end()) {
            if (it->second.Input) UseElements(base, false, false, a);
            if (it->second.Output) UseElements(base, false, true, a);
          } else {
            UseElements(base, false, false, a);
            UseElements(base, false, true, a);
          }
        }
        continue;
      }
      if (!f.Val) {
        if (!IsVariable(a, true)) {
          Error(a.Pos, Numbered("parameter ", i + 1) + " of '" + d.Names[0] +
                           "' is changed by it, so it needs a variable");
          continue;
        }
        // Two reference formals must not lead to the same storage. The test goes by the name
        // beneath, so a[0] and a[1] passed to two such formals count as the same array.
        TSymbol* base = BaseSymbol(a);
        for (TSymbol* r : refs)
          if (r == base) Error(a.Pos, "'" + base->Name + "' is passed twice by reference");
        refs.push_back(base);
        UseElements(base, true, false, a);
      }
    }
  }

  void Target(TExpr& e) {
    // Checks an expression that is about to receive a value and records the write. It calls Expr
    // itself, so callers need not.
    Expr(e);
    if (e.Type.IsError()) return;
    if (!IsVariable(e, true) || e.Type.Base == TBase::CHAN || e.Type.Base == TBase::TIMER) {
      Error(e.Pos, "this cannot be assigned to");
      e.Type = TType{};
      e.Type.Base = TBase::ERROR;  // nothing more is said of what it would have taken
      return;
    }
    TSymbol* s = BaseSymbol(e);
    // Keeps FUNCTIONs free of side effects, which Reads depends on: it records the outer names of
    // a called FUNCTION as read and never as written.
    if (in_function_ && s && s->Depth < function_depth_)
      Error(e.Pos, "a FUNCTION may not change '" + s->Name + "', which is outside it");
    // The array itself is recorded as written and not as read, but the subscripts that select the
    // element are values and count as read.
    UseElements(s, true, false, e);
    if (e.Kind == TExprKind::SUBSCRIPT || e.Kind == TExprKind::SEGMENT)
      for (size_t i = 1; i < e.Args.size(); ++i)
        if (e.Args[i]) Reads(*e.Args[i]);
  }

  // The elements a subscript on a name can pick: one for a constant, the replicator's range
  // for i + k or i - k with a constant replicator; none known otherwise.
  // The subscript of the first dimension: m[i] of m[i][j].
  static const TExpr* FirstSubscript(const TExpr& e) {
    // Subscripts nest with the last dimension outermost in the tree, so the loop descends to the
    // node next to the name. If the base there is not a plain name, a segment for instance, the
    // result is nullptr and callers treat the elements as unknown.
    const TExpr* x = &e;
    while (x->Kind == TExprKind::SUBSCRIPT && x->Args[0]->Kind == TExprKind::SUBSCRIPT)
      x = x->Args[0].get();
    return x->Kind == TExprKind::SUBSCRIPT && x->Args[0]->Kind == TExprKind::NAME ? x : nullptr;
  }

  // The replicator a subscript goes by: i, i + k, i - k or k + i.
  static TSymbol* ViaReplicator(const TExpr& e) {
    // A constant offset keeps the replicas apart: with i + 1, replicas 0 and 1 pick elements 1 and
    // 2. Forms such as i * 2 or 5 - i are not recognised and give nullptr, so a change through
    // them counts as one at a fixed element.
    const TExpr* x = FirstSubscript(e);
    if (!x) return nullptr;
    const TExpr* i = x->Args[1].get();
    if (i->Kind == TExprKind::DYADIC && (i->Op == "+" || i->Op == "-")) {
      if (i->Args[1]->Constant)
        i = i->Args[0].get();
      else if (i->Op == "+" && i->Args[0]->Constant)
        i = i->Args[1].get();
      else
        return nullptr;
    }
    if (i->Kind == TExprKind::NAME && i->Symbol && i->Symbol->Kind == TSymKind::REPLICATOR)
      return i->Symbol;
    return nullptr;
  }

  bool Elements(const TExpr& whole, std::set<int64_t>& out) {
    // Collects into out the elements that can be picked, and returns false when they cannot be
    // told, which the caller takes as the whole array. For a replicator from 2 for 3, the
    // subscript i + 1 gives 3, 4 and 5.
    const TExpr* first = FirstSubscript(whole);
    if (!first) return false;
    const TExpr& e = *first;
    const TExpr& i = *e.Args[1];
    if (i.Constant) {
      out.insert(i.Value);
      return true;
    }
    const TExpr* name = &i;
    int64_t k = 0;
    if (i.Kind == TExprKind::DYADIC && (i.Op == "+" || i.Op == "-")) {
      if (i.Args[0]->Kind == TExprKind::NAME && i.Args[1]->Constant) {
        name = i.Args[0].get();
        k = i.Op == "+" ? i.Args[1]->Value : -i.Args[1]->Value;
      } else if (i.Op == "+" && i.Args[1]->Kind == TExprKind::NAME && i.Args[0]->Constant) {
        name = i.Args[1].get();
        k = i.Args[0]->Value;
      } else {
        return false;
      }
    }
    if (name->Kind != TExprKind::NAME || !name->Symbol) return false;
    const auto it = ranges_.find(name->Symbol);
    // ranges_ holds replicators whose base and count are both constant, so an ordinary variable
    // ends here. Replicators over more than 4096 values are treated as unknown, which bounds the
    // size of the sets.
    if (it == ranges_.end() || it->second.second > 4096) return false;
    for (int64_t j = 0; j < it->second.second; ++j) out.insert(it->second.first + j + k);
    return true;
  }

  void UseElements(TSymbol* s, bool write, bool channel_output, const TExpr& e) {
    // Turns one use into a record per element, with -1 when the elements are unknown. The symbol's
    // type decides the kind of record, so write matters for data and channel_output for channels.
    std::set<int64_t> picked;
    if (!Elements(e, picked)) picked.insert(-1);
    for (int64_t k : picked) {
      if (s && s->Type.Base == TBase::CHAN)
        UseChannel(s, channel_output, e.Pos, k);
      else
        Use(s, write, e.Pos, k);
    }
    // What the replicas of a PAR change must differ by their index.
    const bool change = s && (write || s->Type.Base == TBase::CHAN);
    if (!change) return;
    TSymbol* via = ViaReplicator(e);
    // These marks are kept beside the element sets because those merge all the replicas: from the
    // set 0, 1, 2 alone one could not tell whether each replica takes one element or all of them
    // take the three.
    for (TUses* u : uses_) {
      TUse& x = (*u)[s];
      if (via)
        x.Via.insert(via);
      else
        x.FixedChange = true;
    }
  }

  // Needs the symbols and constants that Expr fills in, so it runs after it.
  void Reads(TExpr& e) {
    // every name in an expression counts as read
    if (e.Kind == TExprKind::NAME && e.Symbol) Use(e.Symbol, false, e.Pos);
    // Returns before the recursion would reach the array's name. Otherwise reading a[2] would also
    // count as a read of the whole of a, and clash with another component that changes a[3].
    if (ConstElement(e) >= 0 && e.Args[0]->Symbol) {
      Use(e.Args[0]->Symbol, false, e.Pos, ConstElement(e));
      return;
    }
    // A FUNCTION's outer names are read by whoever calls it, although they do not appear in the
    // call.
    if (e.Kind == TExprKind::CALL && e.Symbol) {
      auto it = free_use_.find(e.Symbol);
      if (it != free_use_.end())
        for (auto& [s, u] : it->second) Use(s, false, e.Pos);
    }
    for (PExpr& a : e.Args)
      if (a) Reads(*a);
  }

  // The usual entry for an expression whose value is taken. Expr alone resolves and types it but
  // records no reads, which is what lets Target and ChannelOf record their own kind of use.
  void ValueExpr(TExpr& e) {
    Expr(e);
    Reads(e);
  }

  // Resolves the channel of an input or output and records the use of that end. Returns nullptr
  // after a message about the expression.
  TSymbol* ChannelOf(TExpr& e, bool output) {
    Expr(e);
    if (e.Type.IsError()) return nullptr;
    if (e.Type.Base != TBase::CHAN || e.Type.IsArray()) {
      Error(e.Pos,
            std::string("'") + (output ? "!" : "?") + "' needs a channel, not " + TypeName(e.Type));
      return nullptr;
    }
    if (in_function_) Error(e.Pos, "a FUNCTION does not communicate");
    TSymbol* s = BaseSymbol(e);
    // Placements 0 to 3 are link outputs and 4 to 7 link inputs, so the two sides are equal
    // exactly when the direction is wrong: output on 5 compares true with true, and input on 2
    // false with false. The event at 8 is left out of this test.
    if (s && s->Label == "placed" && s->Value < 8 && (s->Value >= 4) == output)
      Error(e.Pos, "'" + s->Name + "' is placed on a link's " + (output ? "input" : "output") +
                       ", so it is " + (output ? "input" : "output") + " only");
    UseElements(s, false, output, e);
    for (PExpr& a : e.Args)
      if (a) Reads(*a);
    return s;
  }

  // ---- processes ----

  void Process(TProcess& p) {
    // Gives the process a scope and a depth level, checks the declarations in order and then the
    // body. The depth is what ParallelRules uses to tell a component's own names from shared ones.
    if (diags_.Full()) return;
    scopes_.emplace_back();
    ++depth_;
    for (auto& d : p.Decls) {
      Declare(*d, false);
      // While the abbreviation is in scope the name beneath it cannot be used, so there are never
      // two ways to reach the same storage. The flag is on the base symbol: abbreviating one
      // element hides the whole array. Timers are exempt.
      if (d->Kind == TDeclKind::ABBREV && d->Value) {
        TSymbol* base = BaseSymbol(*d->Value);
        if (base && base->Kind != TSymKind::TIMER) {
          hidden_.push_back(base);
          base->Hidden = true;
        }
      }
    }
    const size_t hidden_mark = hidden_.size();
    (void)hidden_mark;
    Body(p);
    // The names become usable again once the body is done. This must mirror the hiding above,
    // because the flag lives on the symbol and would outlast the scope.
    for (auto& d : p.Decls) {
      if (d->Kind == TDeclKind::ABBREV && d->Value) {
        TSymbol* base = BaseSymbol(*d->Value);
        if (base) base->Hidden = false;
      }
    }
    --depth_;
    scopes_.pop_back();
  }

  void Replicator(TProcess& p, bool constant_count) {
    // The caller has opened a scope for the index. Base and count are checked before the index is
    // bound, so they cannot refer to it.
    TReplicator& r = *p.Repl;
    ValueExpr(*r.Base);
    ValueExpr(*r.Count);
    ExpectInt(*r.Base);
    ExpectInt(*r.Count);
    if (constant_count && !r.Count->Constant)
      Error(r.Count->Pos, "a replicated PAR needs a constant count");
    if (r.Count->Constant && r.Count->Value < 0)
      Error(r.Count->Pos, "a replicator's count cannot be negative");
    // The kind REPLICATOR makes IsVariable refuse the index as a target, and lets ViaReplicator
    // recognise it in a subscript.
    r.Symbol = NewSymbol(TSymKind::REPLICATOR, r.Name, r.Pos);
    r.Symbol->Type = Scalar(TBase::INT);
    r.Symbol->ReadOnly = true;
    if (r.Base->Constant && r.Count->Constant) ranges_[r.Symbol] = {r.Base->Value, r.Count->Value};
    Bind(r.Symbol);
  }

  // Dispatches on the kind of process. Process has already opened its scope and checked its
  // declarations.
  void Body(TProcess& p) {
    switch (p.Kind) {
      case TProcKind::SKIP:
      case TProcKind::STOP: return;
      case TProcKind::ASSIGN: {
        if (p.Rhs.size() == 1 && p.Lhs.size() > 1 && p.Rhs[0]->Kind == TExprKind::CALL) {
          // Allows a call with several results for this one expression and is cleared straight
          // after. Such a call has the ERROR type, so the results are compared with the targets
          // through the FUNCTION's declaration below.
          multi_ok_ = true;
          ValueExpr(*p.Rhs[0]);
          multi_ok_ = false;
          for (PExpr& l : p.Lhs) Target(*l);
          TSymbol* f = p.Rhs[0]->Symbol;
          if (f && f->Decl) {
            if (f->Decl->Results.size() != p.Lhs.size()) {
              Error(p.Pos, Numbered("the FUNCTION gives ", f->Decl->Results.size()) +
                               Numbered(" results for ", p.Lhs.size()) + " targets");
            } else {
              for (size_t i = 0; i < p.Lhs.size(); ++i) ExpectType(*p.Lhs[i], f->Decl->Results[i]);
            }
          }
          return;
        }
        for (PExpr& r : p.Rhs) ValueExpr(*r);
        for (PExpr& l : p.Lhs) Target(*l);
        // The counts must agree before values and targets are paired by index.
        if (p.Lhs.size() != p.Rhs.size()) {
          Error(p.Pos, std::to_string(p.Lhs.size()) + " targets but " +
                           std::to_string(p.Rhs.size()) + " values");
          return;
        }
        for (size_t i = 0; i < p.Lhs.size(); ++i) {
          if (p.Lhs[i]->Type.IsError() || p.Rhs[i]->Type.IsError()) continue;
          ExpectType(*p.Rhs[i], p.Lhs[i]->Type);
        }
        // Compares targets that are plain names, pair by pair. Two elements of one array are not
        // compared here, as their subscripts may differ at run time.
        for (size_t i = 0; i < p.Lhs.size(); ++i)
          for (size_t j = i + 1; j < p.Lhs.size(); ++j)
            if (p.Lhs[i]->Kind == TExprKind::NAME && p.Lhs[j]->Kind == TExprKind::NAME &&
                p.Lhs[i]->Symbol && p.Lhs[i]->Symbol == p.Lhs[j]->Symbol)
              Error(p.Lhs[j]->Pos, "'" + p.Lhs[j]->Op + "' is assigned twice");
        return;
      }
      case TProcKind::INPUT: {
        // The form c ? x is the same for channels and timers, so the type on the left decides. For
        // a timer the node itself is rewritten to TIMER_READ.
        Expr(*p.Lhs[0]);
        if (p.Lhs[0]->Type.Base == TBase::TIMER && !p.Lhs[0]->Type.IsArray()) {
          p.Kind = TProcKind::TIMER_READ;
          if (p.Items.size() != 1) {
            Error(p.Pos, "a timer gives one INT");
            return;
          }
          Target(*p.Items[0]);
          ExpectInt(*p.Items[0]);
          return;
        }
        ChannelOf(*p.Lhs[0], false);
        Items(p, false);
        return;
      }
      case TProcKind::OUTPUT: {
        ChannelOf(*p.Lhs[0], true);
        Items(p, true);
        return;
      }
      case TProcKind::TIMER_AFTER: {
        Expr(*p.Lhs[0]);
        if (!p.Lhs[0]->Type.IsError() &&
            (p.Lhs[0]->Type.Base != TBase::TIMER || p.Lhs[0]->Type.IsArray()))
          Error(p.Lhs[0]->Pos, "AFTER waits on a timer");
        ValueExpr(*p.Cond);
        ExpectInt(*p.Cond);
        return;
      }
      case TProcKind::CALL: {
        TSymbol* s = Lookup(p.Name);
        // The arguments are checked before the name is judged, so mistakes in them are reported
        // even when the PROC is unknown.
        for (PExpr& a : p.Items) Expr(*a);
        if (!s) {
          Error(p.Pos, "'" + p.Name + "' is not declared");
          return;
        }
        if (s->Kind != TSymKind::PROC) {
          Error(p.Pos, "'" + p.Name + "' is not a PROC");
          return;
        }
        if (in_function_) Error(p.Pos, "a FUNCTION does not call PROCs");
        p.Symbol = s;
        RemoteName(s, p.Pos);
        for (PExpr& a : p.Items) Reads(*a);
        Actuals(*s->Decl, p.Items, p.Pos);
        // Charges the call with what the PROC does to names outside it, as if its body stood here.
        // Uses are recorded for the whole name: a PROC that changes one element of an outer array
        // counts as changing all of it. This is what makes two PAR components calling the same
        // PROC clash over an outer variable.
        auto it = free_use_.find(s);
        if (it != free_use_.end()) {
          for (auto& [sym, u] : it->second) {
            if (u.Read) Use(sym, false, p.Pos);
            if (u.Written) Use(sym, true, p.Pos);
            if (u.Input) UseChannel(sym, false, p.Pos);
            if (u.Output) UseChannel(sym, true, p.Pos);
          }
        }
        return;
      }
      case TProcKind::SEQ:
      case TProcKind::IF:
      case TProcKind::ALT:
      case TProcKind::PRI_ALT: {
        if ((p.Kind == TProcKind::ALT || p.Kind == TProcKind::PRI_ALT) && in_function_)
          Error(p.Pos, "a FUNCTION has no ALT");
        // This scope holds the replicator's index. depth_ is not raised for it; the components do
        // that in Process.
        scopes_.emplace_back();
        if (p.Repl) Replicator(p, false);
        for (PProcess& c : p.Body) {
          if ((p.Kind == TProcKind::IF) !=
                  (c->Kind == TProcKind::CHOICE || c->Kind == TProcKind::IF) &&
              p.Kind != TProcKind::SEQ) {
            // an ALT's alternatives are guards or ALTs, an IF's choices conditions or IFs
          }
          Process(*c);
        }
        if (p.Repl && p.Body.size() != 1) Error(p.Pos, "a replicated construct has one component");
        scopes_.pop_back();
        return;
      }
      case TProcKind::PAR:
      case TProcKind::PRI_PAR:
      case TProcKind::PLACED_PAR: {
        if (in_function_) Error(p.Pos, "a FUNCTION has no PAR");
        scopes_.emplace_back();
        if (p.Repl) Replicator(p, true);
        if (p.Kind == TProcKind::PLACED_PAR) {
          if (p.Repl)
            Error(p.Pos, "a replicated PLACED PAR is not supported; write a PROCESSOR for each");
          for (auto& c : p.Body)
            if (c->Kind != TProcKind::PROCESSOR)
              Error(c->Pos, "the components of a PLACED PAR are PROCESSORs");
        }
        if (p.Kind == TProcKind::PRI_PAR && !p.Repl && p.Body.size() != 2)
          Error(p.Pos, "a PRI PAR has two components: high priority, then low");
        // The processor has two priorities: what runs at the high one has none above it to give.
        if (p.Kind == TProcKind::PRI_PAR && high_priority_)
          Error(p.Pos, "no PRI PAR runs inside the high-priority component of a PRI PAR");
        // One use set per component. The vector gets its full size at once because uses_ holds
        // pointers into it while the components are checked.
        std::vector<TUses> parts(p.Body.size());
        // The depth of the PAR itself: names at this depth or less are shared by the components,
        // while Process puts a component's own names deeper.
        const int inner = depth_;
        const bool was_high = high_priority_;
        for (size_t i = 0; i < p.Body.size(); ++i) {
          // The first component of a PRI PAR runs at high priority, and so does the one component
          // of a replicated PRI PAR. The flag is put back after each component, so the second is
          // checked at the surrounding priority.
          if (p.Kind == TProcKind::PRI_PAR && (i == 0 || p.Repl)) high_priority_ = true;
          uses_.push_back(&parts[i]);
          Process(*p.Body[i]);
          uses_.pop_back();
          high_priority_ = was_high;
        }
        if (p.Repl && p.Body.size() != 1) Error(p.Pos, "a replicated construct has one component");
        // Runs after the components' sets are popped, so that uses_ now holds the enclosing sets,
        // to which the PAR's own uses are handed on.
        ParallelRules(p, parts, inner);
        scopes_.pop_back();
        return;
      }
      case TProcKind::WHILE:
        ValueExpr(*p.Cond);
        ExpectType(*p.Cond, Scalar(TBase::BOOL));
        Process(*p.Body[0]);
        return;
      case TProcKind::CHOICE:
        ValueExpr(*p.Cond);
        ExpectType(*p.Cond, Scalar(TBase::BOOL));
        Process(*p.Body[0]);
        return;
      case TProcKind::CASE: {
        ValueExpr(*p.Cond);
        const TType& t = p.Cond->Type;
        if (!t.IsError() && (t.IsArray() || !(IsInteger(t.Base) || t.Base == TBase::BOOL)))
          Error(p.Cond->Pos, "CASE selects on an integer, BYTE or BOOL");
        // Options are compared by folded value, so two different expressions for the same number
        // count as a repeat.
        std::set<int64_t> seen;
        bool has_else = false;
        for (PProcess& o : p.Body) {
          if (o->Else) {
            if (has_else) Error(o->Pos, "a CASE has one ELSE");
            has_else = true;
          }
          for (PExpr& v : o->Items) {
            Expr(*v);
            if (!v->Constant) {
              if (!v->Type.IsError()) Error(v->Pos, "a CASE option is a constant");
              continue;
            }
            ExpectType(*v, t);
            if (!seen.insert(v->Value).second) Error(v->Pos, "this option is already given");
          }
          Process(*o->Body[0]);
        }
        return;
      }
      // The CASE branch checks an option's values and body itself, without going through the
      // OPTION node.
      case TProcKind::OPTION: return;
      case TProcKind::GUARD: {
        if (p.Cond) {
          ValueExpr(*p.Cond);
          ExpectType(*p.Cond, Scalar(TBase::BOOL));
        }
        if (p.Input) {
          if (p.Input->Kind == TProcKind::INPUT) {
            // Looked at before Process, which would accept the input on a timer and turn it into a
            // plain TIMER_READ.
            Expr(*p.Input->Lhs[0]);
            if (p.Input->Lhs[0]->Type.Base == TBase::TIMER) {
              Error(p.Input->Pos, "a timer guard waits with AFTER");
              return;
            }
          }
          Process(*p.Input);
        }
        Process(*p.Body[0]);
        return;
      }
      case TProcKind::PROCESSOR: {
        ValueExpr(*p.Cond);
        ExpectInt(*p.Cond);
        if (!p.Cond->Constant || p.Cond->Value < 0) {
          Error(p.Cond->Pos, "a processor number is a constant from 0 up");
          return;
        }
        if (processor_ >= 0) {
          Error(p.Pos, "a PROCESSOR cannot be inside another");
          return;
        }
        // A repeated number is reported, yet the PROCESSOR is still recorded and its body checked.
        for (const auto& [n, q] : out_.Processors)
          if (n == p.Cond->Value) Error(p.Cond->Pos, Numbered("PROCESSOR ", n) + " is given twice");
        out_.Processors.push_back({p.Cond->Value, &p});
        processor_ = p.Cond->Value;
        // Process raises depth_ by one before it declares anything, so this is the depth of the
        // body's first declarations, and RemoteName takes anything shallower as foreign.
        processor_depth_ = depth_ + 1;
        Process(*p.Body[0]);
        processor_ = -1;
        return;
      }
      case TProcKind::TIMER_READ: return;
      case TProcKind::CASE_INPUT: {
        TSymbol* c = ChannelOf(*p.Lhs[0], false);
        (void)c;
        const TType& ct = p.Lhs[0]->Type;
        const bool variant = !ct.IsError() && ct.Protocol && ct.Protocol->IsVariant;
        if (!ct.IsError() && !variant) Error(p.Pos, "? CASE takes a channel of a variant protocol");
        std::vector<int> seen;
        for (PProcess& o : p.Body) {
          // The branch's declarations are checked here, as the input items may name them, and they
          // stay in scope for the body. If the channel has no variant protocol the items are
          // skipped but the body is still checked.
          scopes_.emplace_back();
          ++depth_;
          for (auto& d : o->Decls) Declare(*d, false);
          if (variant) {
            const int k = TagIndex(*ct.Protocol, o->Name);
            if (k < 0) {
              Error(o->Pos, "'" + o->Name + "' is not a tag of protocol " + ct.Protocol->Name);
            } else {
              if (std::find(seen.begin(), seen.end(), k) != seen.end())
                Error(o->Pos, "tag '" + o->Name + "' has a branch already");
              seen.push_back(k);
              o->Else = false;
              o->Cond = nullptr;
              o->Pos.File = o->Pos.File;
              const TVariant& v = ct.Protocol->Variants[static_cast<size_t>(k)];
              // ItemList expects the tag in front, as in an output, but here the branch's Name
              // holds it. An empty place is put first, and the items are moved back afterwards
              // without it.
              std::vector<PExpr> items;
              items.push_back(nullptr);
              for (PExpr& x : o->Items) items.push_back(std::move(x));
              ItemList(items, 1, v.Items, v.CountOf, false, o->Pos);
              o->Items.clear();
              for (size_t i = 1; i < items.size(); ++i) o->Items.push_back(std::move(items[i]));
              o->Repl.reset();
            }
          }
          Process(*o->Body[0]);
          --depth_;
          scopes_.pop_back();
        }
        return;
      }
    }
  }

  // The variant a tag names, or -1.
  static int TagIndex(const TProtocol& p, const std::string& tag) {
    // The index is also the value sent for the tag, so the order of the variants is part of what
    // two communicating processes must agree on.
    for (size_t i = 0; i < p.Variants.size(); ++i)
      if (p.Variants[i].Tag == tag) return static_cast<int>(i);
    return -1;
  }

  // Items against a variant's (or a sequential protocol's) item list, from item first on.
  void ItemList(std::vector<PExpr>& given, size_t first, const std::vector<TType>& items,
                const std::vector<TBase>& count_of, bool output, const TPos& pos) {
    // given must have at least first entries, since the subtraction is unsigned. On a mismatch it
    // returns before anything has been moved out of given.
    if (items.size() != given.size() - first) {
      Error(pos, Numbered("the protocol has ", items.size()) + " items here, not " +
                     std::to_string(given.size() - first));
      return;
    }
    // Reuses Items by inventing a channel whose protocol is exactly this item list. IsVariant
    // stays false in it, so Items takes its plain path and does not come back here.
    TProtocol shape;
    shape.Items = items;
    shape.CountOf = count_of;
    TType ct;
    ct.Base = TBase::CHAN;
    ct.Protocol = std::make_shared<TProtocol>(shape);
    TProcess fake;
    fake.Pos = pos;
    auto chan = std::make_unique<TExpr>();
    chan->Kind = TExprKind::NAME;
    chan->Pos = pos;
    chan->Type = ct;
    fake.Lhs.push_back(std::move(chan));
    // The expressions have one owner, so they are lent to the invented process and taken back by
    // index; Items must therefore neither add nor remove any.
    for (size_t i = first; i < given.size(); ++i) fake.Items.push_back(std::move(given[i]));
    Items(fake, output);
    for (size_t i = first; i < given.size(); ++i) given[i] = std::move(fake.Items[i - first]);
  }

  // Compares what is sent or received with the channel's protocol: outputs are values that are
  // read, inputs are targets that are written. Without a usable protocol the expressions are still
  // resolved, so that their own errors show.
  void Items(TProcess& p, bool output) {
    const TType& ct = p.Lhs[0]->Type;
    if (ct.IsError() || !ct.Protocol) {
      for (PExpr& x : p.Items) Expr(*x);
      return;
    }
    if (ct.Protocol->IsVariant) {
      if (!output) {
        Error(p.Pos, "a variant protocol's input is c ? CASE");
        return;
      }
      // The tag is written as a plain name but belongs to the protocol, so it is not looked up by
      // Expr, which would call it undeclared. It is turned into a BYTE constant holding the
      // variant's index.
      TExpr& tag = *p.Items[0];
      const int k = tag.Kind == TExprKind::NAME ? TagIndex(*ct.Protocol, tag.Op) : -1;
      if (k < 0) {
        Error(tag.Pos, "the first item is a tag of protocol " + ct.Protocol->Name);
        return;
      }
      tag.Constant = true;
      tag.Value = k;
      tag.Type.Base = TBase::BYTE;
      const TVariant& v = ct.Protocol->Variants[static_cast<size_t>(k)];
      ItemList(p.Items, 1, v.Items, v.CountOf, true, p.Pos);
      return;
    }
    const auto& items = ct.Protocol->Items;
    if (items.size() != p.Items.size()) {
      Error(p.Pos, Numbered("the protocol has ", items.size()) + " items, not " +
                       std::to_string(p.Items.size()));
      for (PExpr& x : p.Items) Expr(*x);
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const TBase count = i < ct.Protocol->CountOf.size() ? ct.Protocol->CountOf[i] : TBase::NONE;
      TExpr& x = *p.Items[i];
      if (count != TBase::NONE) {
        // The :: node is taken apart here and not passed to Expr: count and array are checked on
        // their own, and on input both receive a value. The node then takes the protocol's item
        // type.
        if (x.Kind != TExprKind::DYADIC || x.Op != "::") {
          Error(x.Pos, "the protocol carries a counted array here: write count :: array");
          continue;
        }
        TType c;
        c.Base = count;
        if (output) {
          ValueExpr(*x.Args[0]);
          ValueExpr(*x.Args[1]);
        } else {
          Target(*x.Args[0]);
          Target(*x.Args[1]);
        }
        ExpectType(*x.Args[0], c);
        if (!x.Args[1]->Type.IsError() && !SameType(x.Args[1]->Type, items[i]))
          Error(x.Args[1]->Pos, "the protocol carries " + TypeName(items[i]) + " here, not " +
                                    TypeName(x.Args[1]->Type));
        x.Type = items[i];
        continue;
      }
      if (x.Kind == TExprKind::DYADIC && x.Op == "::") {
        Error(x.Pos, "the protocol carries no counted array here");
        continue;
      }
      if (output)
        ValueExpr(*p.Items[i]);
      else
        Target(*p.Items[i]);
      if (!p.Items[i]->Type.IsError() && !SameType(p.Items[i]->Type, items[i]))
        Error(p.Items[i]->Pos, "the protocol carries " + TypeName(items[i]) + " here, not " +
                                   TypeName(p.Items[i]->Type));
      if (!p.Items[i]->Type.IsError() && p.Items[i]->Type.IsArray() &&
          p.Items[i]->Type.Dims[0] < 0 && items[i].Dims[0] >= 0) {
        // a segment of unknown length: checked at run time
      }
    }
  }

  void ParallelRules(TProcess& p, std::vector<TUses>& parts, int inner) {
    // Names declared inside a component have a greater depth and cannot be shared. Timers are left
    // out because any number of components may read one.
    auto outside = [&](TSymbol* s) { return s->Depth <= inner && s->Kind != TSymKind::TIMER; };
    auto report = [&](const TPos& pos, const std::string& m) { Error(pos, m); };
    if (parts.empty()) return;
    // There is a single part, standing for all the replicas.
    if (p.Repl) {
      // Every replica does the same: a change to an outside name conflicts with itself.
      for (auto& [s, u] : parts[0]) {
        if (!outside(s)) continue;
        if (u.Written && !(s->Type.IsArray()))
          report(u.Pos, "'" + s->Name + "' is changed by every replica of the PAR");
        if (s->Type.Base == TBase::CHAN && !s->Type.IsArray() && (u.Input || u.Output))
          report(u.Pos, "channel '" + s->Name +
                            "' is used by every replica of the PAR; use an array of channels");
        // An array's elements: each replica its own, picked by the replicator.
        const bool changed = s->Type.Base == TBase::CHAN ? (u.Input || u.Output) : u.Written;
        // With replicator i, a change to a[i] has i in Via and passes. a[0] sets FixedChange, and
        // a[j] by some other replicator lacks i, so both are refused: several replicas would reach
        // the same element.
        if (s->Type.IsArray() && changed && (u.FixedChange || !u.Via.count(p.Repl->Symbol)))
          report(u.Pos, std::string(s->Type.Base == TBase::CHAN ? "channel array '" : "array '") +
                            s->Name + "' is " + (s->Type.Base == TBase::CHAN ? "used" : "changed") +
                            " by every replica of the PAR at the same element; subscript it with "
                            "the replicator");
      }
    } else {
      // Compares each pair of components once. A name that appears in just one of them cannot
      // clash.
      for (size_t i = 0; i < parts.size(); ++i) {
        for (auto& [s, u] : parts[i]) {
          if (!outside(s)) continue;
          for (size_t j = i + 1; j < parts.size(); ++j) {
            auto it = parts[j].find(s);
            if (it == parts[j].end()) continue;
            const TUse& v = it->second;
            const bool chan = s->Type.Base == TBase::CHAN;
            // Two components may work on one array when both use known elements and have none in
            // common: 0, 1 against 2, 3 is fine, 0, 1 against 1, 2 is not. Elements holds reads
            // and writes together, so sharing one element is enough once either component changes
            // the array.
            bool apart = !u.Whole && !v.Whole;
            for (int64_t k : u.Elements)
              if (v.Elements.count(k)) apart = false;
            if (!chan && !apart && (u.Written || v.Written) && (u.Read || u.Written) &&
                (v.Read || v.Written)) {
              report(
                  (u.Written ? v : u).Pos.Line ? (u.Written ? v.Pos : u.Pos) : p.Pos,
                  "'" + s->Name + "' is changed in one component of the PAR and used in another");
            }
            auto overlap = [](bool wa, const std::set<int64_t>& a, bool wb,
                              const std::set<int64_t>& b) {
              // A use of the whole array, or of elements that cannot be told, overlaps with
              // anything on the same end.
              if (wa || wb) return true;
              for (int64_t k : a)
                if (b.count(k)) return true;
              return false;
            };
            // Each end belongs to one component at most. Input in one and output in the other is
            // how components talk, so it is no clash.
            const bool both_in =
                u.Input && v.Input && overlap(u.InWhole, u.InElements, v.InWhole, v.InElements);
            const bool both_out = u.Output && v.Output &&
                                  overlap(u.OutWhole, u.OutElements, v.OutWhole, v.OutElements);
            if (chan && (both_in || both_out)) {
              report(v.Pos, "channel '" + s->Name + "' is " + (both_in ? "input" : "output") +
                                " by two components of the PAR");
            }
          }
        }
      }
    }
    // The PAR as a whole passes its uses on to the enclosing components.
    for (TUses& part : parts) {
      // An enclosing PAR must see these uses as its component's own. Elements are passed on one by
      // one so that an outer comparison stays as fine as the inner one; handing on the whole name
      // instead would refuse disjoint uses.
      for (auto& [s, u] : part) {
        std::vector<int64_t> picked(u.Elements.begin(), u.Elements.end());
        if (u.Whole) picked.push_back(-1);
        for (int64_t k : picked) {
          if (u.Read) Use(s, false, u.Pos, k);
          if (u.Written) Use(s, true, u.Pos, k);
        }
        for (int64_t k : u.InElements) UseChannel(s, false, u.Pos, k);
        if (u.InWhole) UseChannel(s, false, u.Pos);
        for (int64_t k : u.OutElements) UseChannel(s, true, u.Pos, k);
        if (u.OutWhole) UseChannel(s, true, u.Pos);
        // Use and UseChannel do not carry the replicator marks, so they are merged separately. An
        // outer replicated PAR needs them to see that an inner component changed the array through
        // the outer index.
        for (TUses* outer : uses_) {
          TUse& x = (*outer)[s];
          x.Via.insert(u.Via.begin(), u.Via.end());
          x.FixedChange = x.FixedChange || u.FixedChange;
        }
      }
    }
  }

 public:
  // Declaration-time summaries of PROCs, for the usage rules at their calls.
  std::map<TSymbol*, TUses> free_use_;
  // Keyed by the formal's own symbol and filled when the routine's declaration ends, which is
  // before any call to it can be checked.
  std::map<TSymbol*, TUse> formal_use_;

 private:
  TDiagnostics& diags_;
  TCheckedProgram& out_;
  // One list per open scope, innermost last, each in order of declaration; Lookup reads both
  // backwards. The symbols are owned by out_.
  std::vector<std::vector<TSymbol*>> scopes_;
  // Points to sets that live in the running calls of Declare and Body, outermost first. Each is
  // popped or swapped out before its owner returns.
  std::vector<TUses*> uses_;
  std::vector<TSymbol*> hidden_;
  std::vector<std::unique_ptr<TDecl>> builtins_;
  int64_t processor_ = -1;  // the PROCESSOR being checked
  // Has a meaning only while processor_ is above 0.
  int processor_depth_ = 0;
  std::map<TSymbol*, std::pair<int64_t, int64_t>> ranges_;  // constant replicators' base, count
  std::vector<std::shared_ptr<TProtocol>> protocols_;
  // The position for messages about types; Declare sets it for each declaration and again for each
  // formal.
  TPos pos_;
  // Not the same as the number of open scopes: a construct opens a scope for its replicator
  // without raising the depth. It is the depth, not the scope count, that symbols record.
  int depth_ = 0;
  int expr_depth_ = 0;
  bool in_function_ = false;
  bool high_priority_ = false;  // inside the high-priority component of a PRI PAR
  // The depth of the formals of the FUNCTION being checked; read only while in_function_ is set.
  int function_depth_ = 0;
  bool multi_ok_ = false;
};

}  // namespace

// The checker and its summaries last for this call. What remains is the decorated tree, whose
// expressions point at symbols owned by out, so out has to live as long as the tree is used.
void Check(TProgram& program, TDiagnostics& diags, TCheckedProgram& out) {
  TChecker c(diags, out);
  c.Program(program);
}

}  // namespace veldocc
