/*
 * Edits ONNX models directly as protobuf wire bytes. parse_fields splits one message level into
 * views of the input, and the writers build new messages by copying untouched fields verbatim and
 * re-encoding only what changed. split_embedding_model uses this to cut a model at a single tensor
 * into a trunk that does not need the mask and a head that does. integer_convolutions_as_float
 * uses it to replace ConvInteger nodes by float operators. Both return nothing when the model does
 * not fit their conditions, and the input bytes must stay alive while they work.
 */
#include "kit-diar/graph_cut.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kit::diar {
namespace {

// A 64-bit value in groups of 7 bits needs at most 10 bytes.
constexpr std::size_t kMaxVarintBytes = 10;

// Reads a base-128 varint at offset; advances it. None when it runs past the
// end or is longer than 10 bytes.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& offset) {
    // The lowest 7 bits come first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
        if (offset >= bytes.size()) return std::nullopt;
        const auto byte = static_cast<std::uint8_t>(bytes[offset++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);  // 7 * 9 = 63 at most
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// The inverse of read_varint: 300 is written as AC 02. Zero still takes one byte, because the last
// group is written outside the loop.
void append_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// UTF-8 decoding that replaces each maximal invalid subsequence by U+FFFD.
std::string lossy_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<std::uint8_t>(in[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // need is the number of continuation bytes. lo and hi limit only the first of them, which
        // is enough to reject overlong forms (after E0 and F0), surrogates (after ED) and values
        // above U+10FFFF (after F4).
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a sequence, so each is
            // replaced by itself.
            out += kReplacement;
            ++i;
            continue;
        }
        // j counts the accepted bytes including the lead. For E2 82 41 the loop stops at j = 2: E2
        // 82 becomes one replacement, and decoding resumes at 41, which is kept as "A".
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= in.size()) break;
            const auto b = static_cast<std::uint8_t>(in[i + j]);
            const std::uint8_t first_lo = j == 1 ? lo : 0x80;
            const std::uint8_t first_hi = j == 1 ? hi : 0xBF;
            if (b < first_lo || b > first_hi) break;
        }
        if (j == need + 1) {
            out.append(in.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            i += j;  // the valid prefix of the broken sequence is one replacement
        }
    }
    return out;
}

// A field with the right number but another wire type does not match, and a later duplicate is
// ignored. The pointer refers into the caller's list, so that list must outlive it.
const ProtoField* first_field(std::span<const ProtoField> fields, std::uint64_t number, std::uint32_t wire_type) {
    for (const auto& field : fields)
        if (field.number == number && field.wire_type == wire_type) return &field;
    return nullptr;
}

// Tensors whose data live outside the model file cannot be read from a model
// held in memory, and their paths would point the runtime at arbitrary files.
constexpr int kMaxGraphDepth = 32;
// Declared ahead because nodes can hold graphs and graphs hold nodes, so the two checks call each
// other.
bool graph_is_self_contained(std::string_view graph, int depth);

// A tensor that does not parse is refused as well, since nothing can be said about where its data
// live.
bool tensor_is_self_contained(std::string_view tensor) {
    const auto fields = parse_fields(tensor);
    if (!fields) return false;
    for (const auto& field : *fields) {
        if (field.number == 13) return false;              // external_data
        if (field.number == 14 && field.wire_type == 0) {  // data_location
            // The payload of a varint field is its raw bytes, so the value has to be read again. 0
            // is ONNX's default location, inside the model.
            std::size_t offset = 0;
            const auto location = read_varint(field.payload, offset);
            if (!location || *location != 0) return false;
        }
    }
    return true;
}

// A sparse tensor is made of two ordinary tensors, its values and its indices, and each has to
// pass.
bool sparse_tensor_is_self_contained(std::string_view sparse) {
    const auto fields = parse_fields(sparse);
    if (!fields) return false;
    for (const auto& field : *fields)
        if ((field.number == 1 || field.number == 2) && field.wire_type == 2 &&
            !tensor_is_self_contained(field.payload))
            return false;
    return true;
}

// depth is that of the graph holding this node; a graph inside an attribute is checked one level
// deeper.
bool node_is_self_contained(std::string_view node, int depth) {
    const auto fields = parse_fields(node);
    if (!fields) return false;
    for (const auto& field : *fields) {
        if (field.number != 5 || field.wire_type != 2) continue;  // attribute
        const auto attribute = parse_fields(field.payload);
        if (!attribute) return false;
        for (const auto& part : *attribute) {
            if (part.wire_type != 2) continue;
            if ((part.number == 5 || part.number == 11) && !tensor_is_self_contained(part.payload)) return false;
            if ((part.number == 22 || part.number == 23) && !sparse_tensor_is_self_contained(part.payload))
                return false;
            if ((part.number == 6 || part.number == 10) && !graph_is_self_contained(part.payload, depth + 1))
                return false;
        }
    }
    return true;
}

bool graph_is_self_contained(std::string_view graph, int depth) {
    // Bounds the recursion on nested graphs. The callers start at 0, so depth 32 is still accepted
    // and depth 33 is refused.
    if (depth > kMaxGraphDepth) return false;
    const auto fields = parse_fields(graph);
    if (!fields) return false;
    for (const auto& field : *fields) {
        // The fields looked at are nodes (1), initializers (5) and sparse initializers (15), all
        // of them length-delimited.
        if (field.wire_type != 2) continue;
        if (field.number == 1 && !node_is_self_contained(field.payload, depth)) return false;
        if (field.number == 5 && !tensor_is_self_contained(field.payload)) return false;
        if (field.number == 15 && !sparse_tensor_is_self_contained(field.payload)) return false;
    }
    return true;
}

// Collects the value infos stored under one field number, 11 for graph inputs and 12 for outputs.
// Entries that do not parse or have no name are left out and do not fail the call. The name is a
// copy, but the field still views the model's bytes.
std::vector<NamedValueInfo> named_value_infos(std::span<const ProtoField> graph_fields, std::uint64_t number) {
    std::vector<NamedValueInfo> infos;
    for (const auto& field : graph_fields) {
        if (field.number != number || field.wire_type != 2) continue;
        const auto parts = parse_fields(field.payload);
        if (!parts) continue;
        auto names = repeated_text_field(*parts, 1);
        if (names.empty()) continue;
        infos.push_back({field, std::move(names.front())});
    }
    return infos;
}

}  // namespace

// Splits a single message level; nested messages remain payload bytes and need their own call. One
// malformed field voids the whole result, while empty input gives an empty list. The returned
// views point into bytes, which must outlive them.
std::optional<std::vector<ProtoField>> parse_fields(std::string_view bytes) {
    std::vector<ProtoField> fields;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t start = offset;
        const auto key = read_varint(bytes, offset);
        if (!key) return std::nullopt;
        // The low three bits are the wire type and the rest the field number. In 12 02 68 69 the
        // key 0x12 = 18 gives number 2 and type 2, the length is 2, and the payload is "hi".
        const auto wire_type = static_cast<std::uint32_t>(*key & 7);
        // Counts the bytes after the key, against which the fixed sizes of 8 and 4 are checked
        // below. The other wire types check their own bounds.
        const std::size_t left = bytes.size() - offset;
        std::size_t payload_start = offset;
        std::size_t payload_size = 0;
        switch (wire_type) {
            case 0: {
                // The value is only skipped here; the payload keeps its encoded bytes, and users
                // decode them with read_varint.
                if (!read_varint(bytes, offset)) return std::nullopt;
                payload_size = offset - payload_start;
                break;
            }
            case 1:
                payload_size = 8;
                break;
            case 5:
                payload_size = 4;
                break;
            case 2: {
                const auto length = read_varint(bytes, offset);
                if (!length) return std::nullopt;
                payload_start = offset;
                // Compared with what remains, not as offset + length, which could wrap around for
                // a huge length.
                if (*length > bytes.size() - offset) return std::nullopt;
                payload_size = static_cast<std::size_t>(*length);
                break;
            }
            default:
                return std::nullopt;  // groups and unknown wire types
        }
        if (wire_type == 1 || wire_type == 5) {
            if (payload_size > left) return std::nullopt;
        }
        const std::size_t end = payload_start + payload_size;
        // The first view includes the key and any length prefix, so appending it to another
        // message copies the field unchanged.
        fields.push_back(
            {bytes.substr(start, end - start), bytes.substr(payload_start, payload_size), *key >> 3, wire_type});
        offset = end;
    }
    return fields;
}

// The order of the message is kept, which matters for node inputs, where the position gives the
// meaning.
std::vector<std::string> repeated_text_field(std::span<const ProtoField> fields, std::uint64_t number) {
    std::vector<std::string> texts;
    for (const auto& field : fields)
        if (field.number == number && field.wire_type == 2) texts.push_back(lossy_utf8(field.payload));
    return texts;
}

// The key is written as one byte, so number must be at most 15 (15 * 8 + 2 = 122). From 16 on the
// key needs two bytes, which append_bytes_field handles.
void write_bytes_field(std::string& out, std::uint32_t number, std::string_view bytes) {
    out.push_back(static_cast<char>(number * 8 + 2));
    append_varint(out, bytes.size());
    out.append(bytes);
}

std::string float_value_info(std::string_view name) {
    std::string out;
    write_bytes_field(out, 1, name);
    // The length is given explicitly, so the view does not depend on a terminator in the byte
    // data.
    write_bytes_field(out, 2, std::string_view("\x0A\x02\x08\x01", 4));
    return out;
}

// Returns the graph's nodes in stored order and skips other fields. An empty result means either
// the end or a node that did not parse, so the caller must ask failed() after the loop. After a
// failure, further calls keep returning nothing.
std::optional<GraphNode> GraphNodeReader::next() {
    if (failed_) return std::nullopt;
    while (position_ < fields_.size()) {
        const ProtoField& field = fields_[position_++];
        if (field.number != 1 || field.wire_type != 2) continue;
        const auto parts = parse_fields(field.payload);
        if (!parts) {
            failed_ = true;
            return std::nullopt;
        }
        GraphNode node;
        node.inputs = repeated_text_field(*parts, 1);
        node.outputs = repeated_text_field(*parts, 2);
        node.whole = field.whole;
        const auto op_type = repeated_text_field(*parts, 4);
        // split_embedding_model uses this flag to keep constants from counting as a connection
        // between the two halves.
        node.constant = !op_type.empty() && op_type.front() == "Constant";
        return node;
    }
    return std::nullopt;
}

// Returns payloads without their keys, because write_sub_model writes a new key and length for
// each input.
std::vector<std::string> value_infos_except(std::span<const NamedValueInfo> infos, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& info : infos)
        if (info.name != name) out.emplace_back(info.field.payload);
    return out;
}

std::optional<std::string> find_value_info(std::span<const NamedValueInfo> infos, std::string_view name) {
    for (const auto& info : infos)
        if (info.name == name) return std::string(info.field.payload);
    return std::nullopt;
}

// Walks the nodes backwards once, which is enough because ONNX requires a node to come after the
// producers of its inputs. Each node that makes a needed tensor is flagged, and its own inputs
// become needed. With nodes making a, b from a, and c from b, wanting c and stopping at b flags
// only the last node.
std::vector<bool> mark_needed_nodes(std::span<const GraphNode> nodes, std::span<const std::string> wanted,
                                    std::string_view stop_name) {
    std::vector<bool> flags(nodes.size(), false);
    std::unordered_set<std::string> needed(wanted.begin(), wanted.end());
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const GraphNode& node = nodes[i];
        for (const auto& output : node.outputs) {
            // Only the stop tensor itself is passed over: a node that also makes another needed
            // output is still flagged.
            if (output == stop_name || !needed.contains(output)) continue;
            flags[i] = true;
            needed.insert(node.inputs.begin(), node.inputs.end());
            break;
        }
    }
    return flags;
}

// Builds a model with the flagged nodes and new inputs and outputs in place of graph fields 1, 12
// and 11. The remaining graph fields are copied to the result whatever nodes were chosen. Nodes
// keep their relative order, which ONNX requires; the order between different field numbers is
// free in protobuf.
std::string write_sub_model(std::span<const ProtoField> model_fields, std::span<const ProtoField> graph_fields,
                            std::span<const GraphNode> nodes, const std::vector<bool>& flags,
                            std::span<const std::string> new_inputs, std::span<const std::string> new_outputs) {
    std::string graph;
    for (const auto& field : graph_fields)
        if (field.number != 1 && field.number != 11 && field.number != 12) graph.append(field.whole);
    for (std::size_t i = 0; i < nodes.size() && i < flags.size(); ++i)
        if (flags[i]) graph.append(nodes[i].whole);
    for (const auto& input : new_inputs) write_bytes_field(graph, 11, input);
    for (const auto& output : new_outputs) write_bytes_field(graph, 12, output);

    std::string model;
    for (const auto& field : model_fields) {
        // The graph has a new size, so its key and length are written afresh; the model's other
        // fields keep their exact bytes.
        if (field.number == 7 && field.wire_type == 2) {
            write_bytes_field(model, 7, graph);
        } else {
            model.append(field.whole);
        }
    }
    return model;
}

// Finds which nodes depend on the mask, checks that they read exactly one tensor from the rest,
// and writes the two sides of that tensor as separate models. Nothing is returned when the model
// does not parse, has no "weights" input or cannot be cut at one tensor.
std::optional<GraphCut> split_embedding_model(std::string_view model) {
    static constexpr std::string_view kMask = "weights";

    const auto model_fields = parse_fields(model);
    if (!model_fields) return std::nullopt;
    const ProtoField* graph_field = first_field(*model_fields, 7, 2);
    if (!graph_field) return std::nullopt;
    const auto graph_fields = parse_fields(graph_field->payload);
    if (!graph_fields) return std::nullopt;

    std::vector<GraphNode> nodes;
    GraphNodeReader reader(*graph_fields);
    while (auto node = reader.next()) nodes.push_back(std::move(*node));
    // Without this check, a broken node would look like the end of the graph and the later nodes
    // would be lost.
    if (reader.failed()) return std::nullopt;

    const auto inputs = named_value_infos(*graph_fields, 11);
    const auto outputs = named_value_infos(*graph_fields, 12);

    // Initializers, value infos and sparse initializers are refused because write_sub_model would
    // copy them into both halves. Weights must therefore be in Constant nodes, which go only to
    // the half that needs them.
    for (const auto& field : *graph_fields)
        if (field.number == 5 || field.number == 13 || field.number == 15) return std::nullopt;
    if (!graph_is_self_contained(graph_field->payload, 0)) return std::nullopt;

    const auto mask_info = find_value_info(inputs, kMask);
    if (!mask_info) return std::nullopt;

    // Everything downstream of the mask.
    std::unordered_set<std::string> from_mask{std::string(kMask)};
    std::vector<bool> mask_dependent(nodes.size(), false);
    // One forward pass suffices, since a node's producers stand before it. An output of a
    // dependent node makes its readers dependent in turn.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        bool depends = false;
        for (const auto& input : nodes[i].inputs) {
            if (from_mask.contains(input)) {
                depends = true;
                break;
            }
        }
        if (!depends) continue;
        mask_dependent[i] = true;
        from_mask.insert(nodes[i].outputs.begin(), nodes[i].outputs.end());
    }

    // Maps each tensor to the node that makes it. Graph inputs have no producer and are looked up
    // in input_names instead.
    std::unordered_map<std::string, std::size_t> producer;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (const auto& output : nodes[i].outputs) producer[output] = i;
    std::unordered_set<std::string> input_names;
    for (const auto& info : inputs) input_names.insert(info.name);

    // Tensors the mask-dependent part reads from the mask-free part.
    std::vector<std::string> boundary;
    std::unordered_set<std::string> in_boundary;
    // Keeps each name once, so one tensor read by several nodes still counts as a single boundary.
    const auto add = [&](const std::string& name) {
        if (in_boundary.insert(name).second) boundary.push_back(name);
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!mask_dependent[i]) continue;
        for (const auto& name : nodes[i].inputs) {
            if (const auto it = producer.find(name); it != producer.end()) {
                const std::size_t p = it->second;
                // Constants do not count, because mark_needed_nodes can bring the same constant
                // into both halves.
                if (!mask_dependent[p] && !nodes[p].constant) add(name);
            }
            // A graph input other than the mask that is read directly by a mask-dependent node
            // also has to cross the cut.
            if (name != kMask && input_names.contains(name)) add(name);
        }
    }
    // With no boundary tensor there is nothing to pass on, and with two or more a single cut
    // tensor would not supply the head.
    if (boundary.size() != 1) return std::nullopt;
    const std::string cut = boundary.front();

    const std::vector<std::string> trunk_wanted{cut};
    // The trunk is everything needed to compute the cut tensor.
    const auto trunk_flags = mark_needed_nodes(nodes, trunk_wanted, "");
    std::vector<std::string> output_names;
    for (const auto& info : outputs) output_names.push_back(info.name);
    // The head is everything needed for the original outputs, stopping at the cut tensor, which
    // becomes one of its inputs.
    const auto head_flags = mark_needed_nodes(nodes, output_names, cut);

    // The trunk is written without the mask input, so a trunk node that reads it would have no
    // source for it.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!trunk_flags[i]) continue;
        for (const auto& input : nodes[i].inputs)
            if (input == kMask) return std::nullopt;
    }

    GraphCut result;
    result.cut_tensor = cut;
    // The cut tensor was internal before, so it needs a value info of its own, once as the trunk's
    // output and once as the head's input.
    const std::vector<std::string> trunk_outputs{float_value_info(cut)};
    result.trunk = write_sub_model(*model_fields, *graph_fields, nodes, trunk_flags, value_infos_except(inputs, kMask),
                                   trunk_outputs);
    const std::vector<std::string> head_inputs{float_value_info(cut), *mask_info};
    std::vector<std::string> head_outputs;
    for (const auto& info : outputs) head_outputs.emplace_back(info.field.payload);
    result.head = write_sub_model(*model_fields, *graph_fields, nodes, head_flags, head_inputs, head_outputs);
    return result;
}

namespace {

// ---- Rewriting integer convolutions --------------------------------------------

void append_varint_field(std::string& out, std::uint32_t number, std::uint64_t value) {
    // The key is a varint too, so numbers above 15 work: field 20 has key 20 << 3 = 160, written
    // as A0 01. Wire type 0 leaves the low bits clear.
    append_varint(out, static_cast<std::uint64_t>(number) << 3);
    append_varint(out, value);
}

// The length-delimited counterpart: wire type 2 in the key, then the byte count, then the bytes.
void append_bytes_field(std::string& out, std::uint32_t number, std::string_view bytes) {
    append_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
    append_varint(out, bytes.size());
    out.append(bytes);
}

// ONNX's numbers: NodeProto input 1, output 2, name 3, op_type 4, attribute
// 5; AttributeProto name 1, i 3, t 5, type 20 (INT 2, TENSOR 4); TensorProto
// dims 1, data_type 2 (FLOAT 1), name 8, raw_data 9.
constexpr std::uint64_t kFloatType = 1;

// Returns the node already wrapped as a graph's field 1, so the result can be appended straight to
// graph bytes. Each attribute must be an encoded AttributeProto payload.
std::string node_bytes(std::span<const std::string> inputs, std::span<const std::string> outputs,
                       std::string_view name, std::string_view op_type, std::span<const std::string_view> attributes) {
    std::string node;
    for (const auto& input : inputs) append_bytes_field(node, 1, input);
    for (const auto& output : outputs) append_bytes_field(node, 2, output);
    append_bytes_field(node, 3, name);
    append_bytes_field(node, 4, op_type);
    for (const auto attribute : attributes) append_bytes_field(node, 5, attribute);
    std::string field;
    append_bytes_field(field, 1, node);
    return field;
}

std::string cast_to_float_attribute() {
    std::string attribute;
    append_bytes_field(attribute, 1, "to");
    append_varint_field(attribute, 3, kFloatType);
    append_varint_field(attribute, 20, 2);
    return attribute;
}

// A Constant node of the float scalar 1.
std::string float_one_node(const std::string& name) {
    // No dims field is written, which in ONNX makes the tensor a scalar.
    std::string tensor;
    append_varint_field(tensor, 2, kFloatType);
    append_bytes_field(tensor, 9, std::string_view("\x00\x00\x80\x3f", 4));
    std::string attribute;
    append_bytes_field(attribute, 1, "value");
    append_bytes_field(attribute, 5, tensor);
    append_varint_field(attribute, 20, 4);
    const std::string_view attributes[] = {attribute};
    const std::string outputs[] = {name};
    return node_bytes({}, outputs, name, "Constant", attributes);
}

// Whether a TensorProto holds one value (no dimensions, or all of size 1).
bool single_value_tensor(std::string_view tensor) {
    // The dims may come one per field or packed into one, and both forms are read. Dims of 1, 1
    // pass, while 2 or 0 fails. A truncated varint reads as nothing, which does not equal 1, so it
    // fails too.
    const auto fields = parse_fields(tensor);
    if (!fields) return false;
    for (const auto& field : *fields) {
        if (field.number != 1) continue;
        std::size_t offset = 0;
        if (field.wire_type == 0) {
            if (read_varint(field.payload, offset) != 1) return false;
        } else if (field.wire_type == 2) {
            while (offset < field.payload.size())
                if (read_varint(field.payload, offset) != 1) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The views point into the model's bytes, so a ParsedNode must not outlive them; the names are
// copies.
struct ParsedNode {
    GraphNode node;
    std::string op_type;
    std::vector<std::string_view> attributes;  // payloads
    std::string name;
    std::optional<std::uint64_t> cast_to;      // a Cast's "to"
    std::optional<std::string_view> value;     // a Constant's "value" tensor
};

// Reads more of a node than GraphNodeReader does: its name, its attributes and the two attribute
// values the rewrite depends on. One attribute that does not parse fails the whole node.
std::optional<ParsedNode> parse_node(const ProtoField& field) {
    const auto parts = parse_fields(field.payload);
    if (!parts) return std::nullopt;
    ParsedNode parsed;
    parsed.node.inputs = repeated_text_field(*parts, 1);
    parsed.node.outputs = repeated_text_field(*parts, 2);
    parsed.node.whole = field.whole;
    const auto names = repeated_text_field(*parts, 3);
    if (!names.empty()) parsed.name = names.front();
    const auto op_type = repeated_text_field(*parts, 4);
    if (!op_type.empty()) parsed.op_type = op_type.front();
    parsed.node.constant = parsed.op_type == "Constant";
    for (const auto& part : *parts) {
        if (part.number != 5 || part.wire_type != 2) continue;
        // Stored even when the attribute has no name or is of no interest here, so that the new
        // Conv can carry all of them over.
        parsed.attributes.push_back(part.payload);
        const auto attribute = parse_fields(part.payload);
        if (!attribute) return std::nullopt;
        const auto attribute_name = repeated_text_field(*attribute, 1);
        if (attribute_name.empty()) continue;
        for (const auto& a : *attribute) {
            if (attribute_name.front() == "to" && a.number == 3 && a.wire_type == 0) {
                std::size_t offset = 0;
                parsed.cast_to = read_varint(a.payload, offset);
            }
            if (attribute_name.front() == "value" && a.number == 5 && a.wire_type == 2) parsed.value = a.payload;
        }
    }
    return parsed;
}

}  // namespace

// Replaces each suitable ConvInteger by a float Conv on inputs with their zero points already
// subtracted. A first pass gathers nodes and names, a second decides which nodes to rewrite, and a
// third writes the graph. Nothing is returned both for a model that is refused and for one with
// nothing to rewrite, so an empty result does not mean the model is broken.
std::optional<std::string> integer_convolutions_as_float(std::string_view model) {
    const auto model_fields = parse_fields(model);
    if (!model_fields) return std::nullopt;
    const ProtoField* graph_field = first_field(*model_fields, 7, 2);
    if (!graph_field) return std::nullopt;
    if (!graph_is_self_contained(graph_field->payload, 0)) return std::nullopt;
    const auto graph_fields = parse_fields(graph_field->payload);
    if (!graph_fields) return std::nullopt;

    std::vector<ParsedNode> nodes;
    std::unordered_set<std::string> names;
    // Filled from initializers and Constant nodes alike, and used to tell whether a zero point is
    // a single value.
    std::unordered_map<std::string, std::string_view> single_values;  // constants of one value
    for (std::size_t f = 0; f < graph_fields->size(); ++f) {
        const ProtoField& field = (*graph_fields)[f];
        if (field.wire_type != 2) continue;
        if (field.number == 5) {  // initializer
            const auto parts = parse_fields(field.payload);
            if (!parts) return std::nullopt;
            const auto name = repeated_text_field(*parts, 8);
            if (!name.empty() && single_value_tensor(field.payload)) single_values.emplace(name.front(), field.payload);
            if (!name.empty()) names.insert(name.front());
        }
        if (field.number != 1) continue;
        auto parsed = parse_node(field);
        if (!parsed) return std::nullopt;
        // Every name seen is recorded so that the generated names can be checked against them
        // later.
        names.insert(parsed->node.inputs.begin(), parsed->node.inputs.end());
        names.insert(parsed->node.outputs.begin(), parsed->node.outputs.end());
        if (parsed->node.constant && parsed->value && parsed->node.outputs.size() == 1 &&
            single_value_tensor(*parsed->value))
            single_values.emplace(parsed->node.outputs.front(), *parsed->value);
        nodes.push_back(std::move(*parsed));
    }
    std::unordered_map<std::string, std::vector<std::size_t>> consumers;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (const auto& input : nodes[i].node.inputs) consumers[input].push_back(i);
    std::unordered_set<std::string> graph_outputs;
    for (const auto& info : named_value_infos(*graph_fields, 12)) graph_outputs.insert(info.name);

    // ONNX marks an omitted optional input by an empty name, and no zero point at all is
    // acceptable here.
    const auto is_single = [&](const std::string& name) { return name.empty() || single_values.contains(name); };
    std::vector<bool> rewrite(nodes.size(), false);
    std::unordered_set<std::string> rewritten_outputs;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const ParsedNode& n = nodes[i];
        // The inputs are activation, weight and two optional zero points in the same order, so
        // between 2 and 4 are expected and the first two must be present.
        if (n.op_type != "ConvInteger" || n.node.outputs.size() != 1) continue;
        if (n.node.inputs.size() < 2 || n.node.inputs.size() > 4 || n.node.inputs[0].empty() || n.node.inputs[1].empty())
            continue;
        // The activation's zero point is one value by the operator's own rule;
        // the weight's must be too (per-channel zero points would need a
        // reshape to broadcast).
        if (n.node.inputs.size() > 3 && !is_single(n.node.inputs[3])) continue;
        const std::string& out = n.node.outputs.front();
        // A graph output has to keep its declared integer type.
        if (graph_outputs.contains(out)) continue;
        const auto users = consumers.find(out);
        if (users == consumers.end() || users->second.empty()) continue;
        // The output changes from integer to float, which goes unnoticed only if each reader casts
        // it to float anyway. An output read by one such Cast and one Add is left alone.
        const bool only_cast_to_float = std::ranges::all_of(users->second, [&](std::size_t u) {
            return nodes[u].op_type == "Cast" && nodes[u].cast_to == kFloatType;
        });
        if (!only_cast_to_float) continue;
        rewrite[i] = true;
        rewritten_outputs.insert(out);
    }
    if (rewritten_outputs.empty()) return std::nullopt;

    static constexpr std::string_view kPrefix = "kit-diar.float/";
    const std::string one = std::string(kPrefix) + "one";
    // An existing tensor under this prefix could clash with a generated one and give a tensor two
    // producers.
    for (const auto& name : names)
        if (name.starts_with(kPrefix)) return std::nullopt;

    const std::string to_float = cast_to_float_attribute();
    const std::string_view cast_attributes[] = {to_float};
    std::string graph;
    bool one_written = false;
    // Counts node fields under the same conditions as the first pass, so i matches the index in
    // nodes and rewrite. A change to one filter must be made in the other.
    std::size_t next_node = 0;
    for (std::size_t f = 0; f < graph_fields->size(); ++f) {
        const ProtoField& field = (*graph_fields)[f];
        if (field.number == 13 && field.wire_type == 2) {  // value_info: the rewritten are float now
            const auto parts = parse_fields(field.payload);
            const auto name = parts ? repeated_text_field(*parts, 1) : std::vector<std::string>{};
            // A stale integer type for a tensor that is now float would contradict the graph, and
            // value infos are optional, so the entry is dropped.
            if (!name.empty() && rewritten_outputs.contains(name.front())) continue;
        }
        if (field.number != 1 || field.wire_type != 2) {
            graph.append(field.whole);
            continue;
        }
        const std::size_t i = next_node++;
        // Written before the first node, so it stands ahead of every DequantizeLinear that reads
        // it. All rewritten nodes share this one constant.
        if (!one_written) {
            graph += float_one_node(one);
            one_written = true;
        }
        if (!rewrite[i]) {
            graph.append(field.whole);
            continue;
        }
        const ParsedNode& n = nodes[i];
        // The node's index keeps the names apart: node 3 gets tensors such as
        // "kit-diar.float/3/x".
        const std::string stem = std::string(kPrefix) + std::to_string(i) + "/";
        // The activation's integers as floats: (x - zero point) x 1.
        std::vector<std::string> dequantize{n.node.inputs[0], one};
        // Without a third input DequantizeLinear takes the zero point as 0, as ConvInteger does.
        // An activation of 130 with zero point 128 becomes 2.0.
        if (n.node.inputs.size() > 2 && !n.node.inputs[2].empty()) dequantize.push_back(n.node.inputs[2]);
        const std::string x = stem + "x";
        graph += node_bytes(dequantize, std::span(&x, 1), stem + "dequantize", "DequantizeLinear", {});
        // The weight's, constant-folded by the runtime when it opens the model.
        const std::string w_cast = stem + "w_cast";
        graph += node_bytes(std::span(&n.node.inputs[1], 1), std::span(&w_cast, 1), stem + "w_cast", "Cast",
                            cast_attributes);
        std::string w = w_cast;
        // Sub needs both operands in the same type, so the zero point is cast as well. A weight of
        // 5 with zero point 1 becomes 4.0, and with the activation 2.0 above it contributes 8.0,
        // the same as in integers.
        if (n.node.inputs.size() > 3 && !n.node.inputs[3].empty()) {
            const std::string z_cast = stem + "w_zero_cast";
            graph += node_bytes(std::span(&n.node.inputs[3], 1), std::span(&z_cast, 1), z_cast, "Cast",
                                cast_attributes);
            w = stem + "w";
            const std::string sub_inputs[] = {w_cast, z_cast};
            graph += node_bytes(sub_inputs, std::span(&w, 1), w, "Sub", {});
        }
        // Same attributes (pads, strides, dilations, group, ...), same output
        // name: the Cast after it now casts float to float.
        const std::string conv_inputs[] = {x, w};
        // Appended after the nodes that make x and w, which keeps the order ONNX requires.
        graph += node_bytes(conv_inputs, n.node.outputs, stem + "conv", "Conv", n.attributes);
    }

    std::string out;
    // Only the graph field is encoded again; the model's other fields are copied byte for byte.
    for (const auto& field : *model_fields) {
        if (field.number == 7 && field.wire_type == 2) {
            append_bytes_field(out, 7, graph);
        } else {
            out.append(field.whole);
        }
    }
    return out;
}

}  // namespace kit::diar
