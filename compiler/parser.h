// Tokens to the tree. #USE "name" asks the loader for the library's declarations, which are
// put in place of the line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compiler/ast.h"
#include "compiler/lexer.h"

namespace veldocc {

// Reads the library NAME used at pos into decls; returns false (having reported) when it cannot.
using TUseLoader = std::function<void(const std::string& name, const TPos& pos,
                                      std::vector<std::unique_ptr<TDecl>>& decls)>;

void Parse(const std::vector<TToken>& tokens, TDiagnostics& diags, const TUseLoader& use,
           std::vector<std::unique_ptr<TDecl>>& decls);

}  // namespace veldocc
