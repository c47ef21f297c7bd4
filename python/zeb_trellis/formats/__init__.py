"""What the package writes to disk and reads back.

- ``trellis_file``: quantised layers and other tensors in one safetensors file, the layers' scales and
  shapes in its metadata;
- ``folder``: the saved model folder (``config.json`` with a ``quantization_config``, the tokenizer's
  files, ``model.safetensors``) that transformers' ``from_pretrained`` and the runner both read.

Both treat a file as untrusted: what is wrong with it is a ``ValueError`` naming the file.
"""
