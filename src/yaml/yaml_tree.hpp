#pragma once

// The first document of a YAML stream as a flat tree of nodes. This is the
// one place that reads YAML text; the decoding above it sees only nodes.

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::yaml {

enum class NodeKind { Null, Scalar, Sequence, Mapping, Alias };

struct Node {
    NodeKind kind = NodeKind::Null;
    int line = 0;           // 1-based
    std::size_t pos = 0;    // byte offset of the node (or its properties)
    std::string tag;        // "?" plain, "!" quoted or block, otherwise the full tag
    std::string value;      // scalar text; the written form of a null; an alias's anchor name
    std::size_t target = 0; // alias: the anchored node
    std::string anchor;     // the anchor name this node was given, if any
    std::vector<std::size_t> children; // sequence items, or mapping keys and values in turn
};

struct Tree {
    std::vector<Node> nodes;
    std::optional<std::size_t> root; // none for an empty stream
};

// Reads the stream (UTF-8, or UTF-16 after its byte-order mark) and builds
// the tree of its first document. Errors: "yaml: line N: <problem>" for bad
// characters and syntax.
Result<Tree> parseFirstDocument(std::string_view input);

} // namespace lumbra::yaml
