"""One quantisation pipeline for any model: calibrate, choose bits, quantise, fine-tune.

A model enters through a ``ModelAdapter`` (``adapter``): its named linear
layers, a way to replace one, and a way to run it on token ids and read its
logits (or, for an encoder, its hidden states).  The project's own decoder
(``zeb_trellis.models.decoder_adapter``) and any ``transformers`` model
(``zeb_trellis.integrations.transformers.adapter``) have one.  Over it:

- ``moments``: the second moments of each layer's inputs on calibration text;
- ``fisher``: the Fisher information of each layer's output channels (what an error there costs);
- ``budget``: bits per layer from measured sensitivity;
- ``blockwise``: quantising block by block, each block fitted to the unquantised one as it goes;
- ``finetune``: the continuous parameters fitted to the unquantised model's outputs;
- ``fitting``: what those stages share (eval mode, frozen parameters, Adam keeping the best held-out values);
- ``run``: the whole pipeline, ``quantize``.

What it makes is saved by ``zeb_trellis.formats``.
"""
