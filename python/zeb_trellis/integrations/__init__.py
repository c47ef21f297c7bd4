"""The package inside other libraries' models: ``transformers``."""
