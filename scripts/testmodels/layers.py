"""Building blocks of the production-size stand-in models (onnxgen graphs).

Weights are random. Those that a shipped int8 file stores as 8-bit integers
are written the way ONNX Runtime's dynamic quantization writes them: the
activation goes through DynamicQuantizeLinear, the product is a
MatMulInteger (or ConvInteger) with an int8 weight and zero point, and the
int32 result is cast back and scaled by the two scales. The runtime then
runs its integer kernels, as it does on a real int8 file.

Sizes: a weight of K inputs has a spread of about 1 / sqrt(K), so that
activations keep their scale through a deep stack.
"""

import math

import numpy as np
from onnx import TensorProto, numpy_helper

# Spread of an int8 draw uniform over [-127, 127].
_INT8_SPREAD = 127.0 / math.sqrt(3.0)


class Weights:
    """Random weights from one seed, and a counter for unique names."""

    def __init__(self, g, seed, constants=False):
        self.g = g
        self.rng = np.random.default_rng(seed)
        # Constant nodes instead of initializers: a graph that the diarizer
        # cuts in two may hold no initializer.
        self.constants = constants
        self.params = 0
        self._n = 0

    def name(self, stem):
        self._n += 1
        return f"{stem}_{self._n}"

    def tensor(self, stem, array):
        name = self.name(stem)
        if self.constants:
            return self.g.node("Constant", [], name=name, value=numpy_helper.from_array(array, name=name))
        self.g.initializers.append(numpy_helper.from_array(array, name=name))
        return name

    def float(self, stem, shape, spread):
        array = (self.rng.standard_normal(shape) * spread).astype(np.float32)
        self.params += array.size
        return self.tensor(stem, array)

    def fixed(self, stem, value, dtype=np.float32):
        return self.tensor(stem, np.asarray(value, dtype=dtype))

    def int8(self, stem, shape):
        """An int8 weight drawn uniformly; `fan_in_scale` gives the scale
        that dequantizes it to a spread of 1 / sqrt(fan-in)."""
        array = self.rng.integers(-127, 128, size=shape, dtype=np.int8)
        self.params += array.size
        return self.tensor(stem, array)


def fan_in_scale(fan_in):
    return (1.0 / math.sqrt(fan_in)) / _INT8_SPREAD


def linear(w, x, k, n, bias=True):
    """x [..., k] @ W [k, n] + b in float."""
    y = w.g.node("MatMul", [x, w.float("w", (k, n), 1.0 / math.sqrt(k))])
    if bias:
        y = w.g.node("Add", [y, w.float("b", (n,), 0.02)])
    return y


def linear_int8(w, x, k, n, bias=True, weight=None):
    """x [..., k] @ W [k, n] + b with a dynamically quantized int8 weight
    (drawn here, or the int8 array `weight` of shape [k, n])."""
    g = w.g
    xq, xs, xz = g.node("DynamicQuantizeLinear", [x], outputs=3)
    if weight is None:
        wq = w.int8("wq", (k, n))
    else:
        w.params += weight.size
        wq = w.tensor("wq", weight)
    wz = w.fixed("wz", 0, np.int8)
    acc = g.node("MatMulInteger", [xq, wq, xz, wz])
    scale = g.node("Mul", [xs, w.fixed("ws", fan_in_scale(k))])
    y = g.node("Mul", [g.node("Cast", [acc], to=TensorProto.FLOAT), scale])
    if bias:
        y = g.node("Add", [y, w.float("b", (n,), 0.02)])
    return y


def conv_int8(w, x, cin, cout, kernel, strides, pads, group=1):
    """A 2-D convolution with a dynamically quantized int8 weight, bias
    added after the rescaling (as the quantizer writes it)."""
    g = w.g
    xq, xs, xz = g.node("DynamicQuantizeLinear", [x], outputs=3)
    shape = (cout, cin // group) + tuple(kernel)
    wq = w.int8("cwq", shape)
    wz = w.fixed("cwz", 0, np.int8)
    acc = g.node("ConvInteger", [xq, wq, xz, wz], strides=list(strides), pads=list(pads), group=group)
    scale = g.node("Mul", [xs, w.fixed("cws", fan_in_scale(int(np.prod(shape[1:]))))])
    y = g.node("Mul", [g.node("Cast", [acc], to=TensorProto.FLOAT), scale])
    return g.node("Add", [y, w.float("cb", (1, cout, 1, 1), 0.02)])


def conv(w, x, cin, cout, kernel, strides, pads, group=1):
    shape = (cout, cin // group) + tuple(kernel)
    fan_in = int(np.prod(shape[1:]))
    return w.g.node("Conv", [x, w.float("cw", shape, 1.0 / math.sqrt(fan_in)), w.float("cb", (cout,), 0.02)],
                    strides=list(strides), pads=list(pads), group=group)


def layer_norm(w, x, d):
    return w.g.node("LayerNormalization", [x, w.fixed("ln_g", np.ones(d)), w.fixed("ln_b", np.zeros(d))],
                    axis=-1, epsilon=1e-5)


def swish(g, x):
    return g.node("Mul", [x, g.node("Sigmoid", [x])])


def feed_forward(w, x, d, ff, int8=True):
    lin = linear_int8 if int8 else linear
    return lin(w, swish(w.g, lin(w, x, d, ff)), ff, d)


def self_attention(w, x, d, heads, int8=True):
    """Multi-head self-attention over x [1, T, d]; the projections are
    weights, the scores and the weighted sum activations times activations
    (kept in float, as the quantizer keeps them)."""
    g = w.g
    lin = linear_int8 if int8 else linear
    hd = d // heads
    qkv = lin(w, x, d, 3 * d)
    q, k, v = g.node("Split", [qkv, w.fixed("split3", [d, d, d], np.int64)], outputs=3, axis=-1)

    def heads_first(t):
        t = g.node("Reshape", [t, w.fixed("heads_shape", [1, -1, heads, hd], np.int64)])
        return g.node("Transpose", [t], perm=[0, 2, 1, 3])

    q, k, v = heads_first(q), heads_first(k), heads_first(v)
    scores = g.node("Mul", [g.node("MatMul", [q, g.node("Transpose", [k], perm=[0, 1, 3, 2])]),
                            w.fixed("att_scale", 1.0 / math.sqrt(hd))])
    att = g.node("MatMul", [g.node("Softmax", [scores], axis=-1), v])
    att = g.node("Reshape", [g.node("Transpose", [att], perm=[0, 2, 1, 3]),
                             w.fixed("merge_shape", [1, -1, d], np.int64)])
    return lin(w, att, d, d)


def conformer_conv(w, x, d, kernel, int8=True):
    """Pointwise (GLU), depthwise over time, pointwise: x [1, T, d]."""
    g = w.g
    lin = linear_int8 if int8 else linear
    a, b = g.node("Split", [lin(w, x, d, 2 * d), w.fixed("split2", [d, d], np.int64)], outputs=2, axis=-1)
    glu = g.node("Mul", [a, g.node("Sigmoid", [b])])
    t = g.node("Unsqueeze", [g.node("Transpose", [glu], perm=[0, 2, 1]), w.fixed("ax2", [2], np.int64)])
    t = conv(w, t, d, d, (1, kernel), (1, 1), (0, kernel // 2, 0, kernel // 2), group=d)
    t = g.node("Transpose", [g.node("Squeeze", [swish(g, t), w.fixed("sq2", [2], np.int64)])], perm=[0, 2, 1])
    return lin(w, t, d, d)


def conformer_block(w, x, d, ff, heads, kernel, int8=True):
    """Half-step feed-forward, attention, convolution, half-step
    feed-forward, norm."""
    g = w.g
    half = w.fixed("half", 0.5)
    x = g.node("Add", [x, g.node("Mul", [feed_forward(w, layer_norm(w, x, d), d, ff, int8), half])])
    x = g.node("Add", [x, self_attention(w, layer_norm(w, x, d), d, heads, int8)])
    x = g.node("Add", [x, conformer_conv(w, layer_norm(w, x, d), d, kernel, int8)])
    x = g.node("Add", [x, g.node("Mul", [feed_forward(w, layer_norm(w, x, d), d, ff, int8), half])])
    return layer_norm(w, x, d)


def transformer_block(w, x, d, ff, heads, int8=True):
    g = w.g
    x = layer_norm(w, g.node("Add", [x, self_attention(w, x, d, heads, int8)]), d)
    return layer_norm(w, g.node("Add", [x, feed_forward(w, x, d, ff, int8)]), d)


def striding_subsampling(w, x, bins, channels, d, int8=True):
    """Eightfold subsampling in time (and frequency) by three strided
    convolutions, the first full, the others depthwise then pointwise, then
    a projection to d: x [1, T, bins] -> [1, ceil(T / 8), d]."""
    g = w.g
    t = g.node("Unsqueeze", [x, w.fixed("ax1", [1], np.int64)])
    t = g.node("Relu", [conv(w, t, 1, channels, (3, 3), (2, 2), (1, 1, 1, 1))])
    for _ in range(2):
        t = conv(w, t, channels, channels, (3, 3), (2, 2), (1, 1, 1, 1), group=channels)
        t = g.node("Relu", [conv(w, t, channels, channels, (1, 1), (1, 1), (0, 0, 0, 0))])
    freq = bins
    for _ in range(3):
        freq = (freq + 1) // 2
    t = g.node("Reshape", [g.node("Transpose", [t], perm=[0, 2, 1, 3]),
                           w.fixed("flat_shape", [1, -1, channels * freq], np.int64)])
    return (linear_int8 if int8 else linear)(w, t, channels * freq, d)


def lstm(w, x, hidden, inputs, h0=None, c0=None, direction="forward"):
    """One ONNX LSTM layer over x [T, 1, inputs]; returns (Y, Y_h, Y_c), Y
    as [T, dirs, 1, hidden]."""
    dirs = 2 if direction == "bidirectional" else 1
    spread = 1.0 / math.sqrt(hidden)
    ins = [x, w.float("lstm_w", (dirs, 4 * hidden, inputs), spread),
           w.float("lstm_r", (dirs, 4 * hidden, hidden), spread), w.float("lstm_b", (dirs, 8 * hidden), 0.02)]
    if h0 is not None:
        ins += ["", h0, c0]
    return w.g.node("LSTM", ins, outputs=3, hidden_size=hidden, direction=direction)


def mel_filter_bank(bins, n_fft, rate, low=0.0, high=None):
    """Slaney-style triangular filters, area-normalised: [n_fft // 2 + 1, bins]."""
    high = high if high is not None else rate / 2

    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log = 15.0 + np.log(np.maximum(f, 1e-9) / 1000.0) / (math.log(6.4) / 27.0)
        return np.where(f < 1000.0, lin, log)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m < 15.0, m * (200.0 / 3), 1000.0 * np.exp((m - 15.0) * (math.log(6.4) / 27.0)))

    edges = mel_to_hz(np.linspace(hz_to_mel(low), hz_to_mel(high), bins + 2))
    freqs = np.arange(n_fft // 2 + 1) * rate / n_fft
    fb = np.zeros((n_fft // 2 + 1, bins), dtype=np.float64)
    for m in range(bins):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (freqs - lo) / max(c - lo, 1e-9)
        down = (hi - freqs) / max(hi - c, 1e-9)
        fb[:, m] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb.astype(np.float32)
