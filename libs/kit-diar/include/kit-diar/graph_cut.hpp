#pragma once
// The cut of the speaker-embedding graph into a mask-free trunk and a
// mask-dependent head, done on the serialized ONNX model with a minimal
// protocol-buffer reader and writer of our own.
//
// Byte buffers are held as std::string / std::string_view; every range the
// reader hands out points into the caller's buffer.

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::diar {

// One top-level field of a serialized message.
struct ProtoField {
    std::string_view whole;    // key, length prefix (if any) and payload
    std::string_view payload;  // bytes after the key (and after the length for wire type 2)
    std::uint64_t number = 0;
    std::uint32_t wire_type = 0;
};

struct GraphNode {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string_view whole;  // the encoded node field, written back unchanged
    bool constant = false;   // op_type is exactly "Constant"
};

struct NamedValueInfo {
    ProtoField field;
    std::string name;
};

struct GraphCut {
    std::string cut_tensor;
    std::string trunk;  // model bytes
    std::string head;   // model bytes
};

// Splits a message into its fields; none when any field is malformed
// (varint over 10 bytes, a range past the end, a group or unknown wire type).
std::optional<std::vector<ProtoField>> parse_fields(std::string_view bytes);

// Payloads of every wire-type-2 field with this number, as UTF-8 text
// (invalid sequences become U+FFFD).
std::vector<std::string> repeated_text_field(std::span<const ProtoField> fields, std::uint64_t number);

// Appends one length-delimited field; the number must be below 16.
void write_bytes_field(std::string& out, std::uint32_t number, std::string_view bytes);

// A ValueInfoProto of a float tensor of unknown shape.
std::string float_value_info(std::string_view name);

// Walks the node fields of a parsed graph in order.
class GraphNodeReader {
public:
    explicit GraphNodeReader(std::span<const ProtoField> graph_fields) : fields_(graph_fields) {}
    std::optional<GraphNode> next();
    bool failed() const { return failed_; }

private:
    std::span<const ProtoField> fields_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

std::vector<std::string> value_infos_except(std::span<const NamedValueInfo> infos, std::string_view name);
std::optional<std::string> find_value_info(std::span<const NamedValueInfo> infos, std::string_view name);

// One backward pass marking the nodes needed to produce the wanted tensors;
// outputs equal to stop_name do not mark their node.
std::vector<bool> mark_needed_nodes(std::span<const GraphNode> nodes, std::span<const std::string> wanted,
                                    std::string_view stop_name);

std::string write_sub_model(std::span<const ProtoField> model_fields, std::span<const ProtoField> graph_fields,
                            std::span<const GraphNode> nodes, const std::vector<bool>& flags,
                            std::span<const std::string> new_inputs, std::span<const std::string> new_outputs);

// The int8 trunk as the runtime runs it at the speed of a float one. ONNX
// Runtime's ConvInteger kernel (an image-to-column copy and an integer
// matrix product, without the direct convolution kernels of float Conv) runs
// the trunk at a few times the float trunk's cost. Every ConvInteger whose
// result is only cast to float becomes a float Conv over the same integers:
// the activation's 8-bit values less their zero point, the weight's less its
// (scalar) zero point. The products of such integers and their sums are
// exact in float while a sum stays under 2^24, which a layer of 8-bit
// values reaches only with thousands of aligned extreme products, so the
// trunk computes what the file says, as the integer kernel does. None when
// there is nothing to rewrite or the model is not one this reader can
// rewrite (tensors outside the file included).
std::optional<std::string> integer_convolutions_as_float(std::string_view model);

// The whole cut; none when the model is not the graph it expects (the mask
// input is the graph input "weights"). Tensors that keep their data outside
// the model file are refused, as the halves are opened from memory.
std::optional<GraphCut> split_embedding_model(std::string_view model);

}  // namespace kit::diar
