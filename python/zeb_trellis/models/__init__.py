"""Real models run with the library: reading them, tokenizing, the decoder, calibration and scoring.

- ``smollm2``: where SmolLM2-135M-Instruct comes from and where its quantised layers are cached;
- ``gguf_file``: a Llama-family GGUF file read into a config, float32 weights and a tokenizer;
- ``tokenizer``: the byte-level BPE tokenizer of such a file;
- ``llama``: the decoder, in plain torch;
- ``calibration``: statistics of the projections' inputs, for the quantiser's calibrated modes;
- ``quantize``: the decoder's projections replaced by quantised ``TrellisLinear`` modules;
- ``scoring``: perplexity, KL divergence and top-1 agreement against a reference.

The library (``zeb_trellis`` itself) never imports this package.
"""
