"""The prompt encoder: texts to unit-length vectors with all-MiniLM-L6-v2 on onnxruntime.

Modules, one job each: `weights` (the package carrying the model's files, checked by sha256),
`graph` (the ONNX graph built from the weights), `precision` (fp32 and int8 graphs, built once),
`cache` (the user cache folder they are kept in), `tokenizer`, `session` (onnxruntime and its
threads), `static` (the table-lookup encoder), `embedder` (the public object, made once per
process) and `protocol` (what callers need of any encoder). `zelvic.embed` is the
public entry point.
"""
