"""Real models run with the library: reading them, tokenizing, the decoder, generating, calibration and scoring.

- ``smollm2``: where SmolLM2-135M-Instruct comes from;
- ``sources``: a model from a GGUF file (``gguf_file``, its header checked by ``gguf_header``), a Hugging
  Face-style folder (``hf_folder``), a Hugging Face hub id or a quantised model folder; saving one;
- ``tokenizer``: the tokenizer (the ``tokenizers`` library) and the chat template;
- ``decoder``: the Llama-family decoder with its static key/value cache;
- ``generate``: prefill, the compiled per-token step, sampling;
- ``native_step``: the per-token step as one native call through every layer and the head;
- ``drafts``: guessed tokens (from the context, a draft model or both) verified in batches;
- ``draft_plan``: how many guesses a step verifies, from measured costs and acceptance;
- ``row_split`` and ``layer_split``: the decoder split over processes by rows and by layers;
- ``text_stream``: generated text as its tokens come, in whole characters, cut at stop strings;
- ``own_text``: calibration text the unquantised model writes itself;
- ``decoder_adapter``: the decoder as the quantisation pipeline (``zeb_trellis.pipeline``) sees it;
- ``scoring``: perplexity, KL divergence and top-1 agreement against a reference;
- ``texts``: texts of several kinds to score on.

It builds on the core, ``formats`` and ``pipeline``; the server and the programs build on it.
"""
