"""The profile-making subcommands: embed, train, add-model, remove-model, evaluate, calibrate;
and the text inputs of `zelvic route` (--text, --prompts)."""

from __future__ import annotations

import argparse
import json
import os
from pathlib import Path

import numpy as np

from zelvic.data import (
    NORMALIZATIONS,
    CandidateModel,
    check_rows,
    prompt_texts,
    read_models,
    read_prompts,
    read_scores,
    score_matrix,
)
from zelvic.profiles import load_profile, profile_document, save_profile
from zelvic.routing import load_embeddings


def sidecar(path: str | os.PathLike[str]) -> Path:
    """Where `zelvic embed` records which model made an embeddings file."""
    return Path(f"{os.fspath(path)}.json")


def add_training_commands(commands: argparse._SubParsersAction) -> None:
    embed = commands.add_parser("embed", help="embed the prompts of a JSON Lines file")
    embed.add_argument("prompts", help="JSON Lines file, one object with 'prompt' per line")
    embed.add_argument("-o", "--output", required=True, help=".npy file to write")
    embed.add_argument("--batch-size", type=int, default=32)
    embed.add_argument("--dtype", choices=["float32", "float16"], default="float32")
    embed.set_defaults(run=run_embed)

    train = commands.add_parser("train", help="train a profile from embeddings and scores")
    train.add_argument("--embeddings", required=True, help=".npy file, one row per prompt")
    train.add_argument("--scores", required=True, help="JSON Lines prompts with 'scores'")
    train.add_argument("--models", required=True, help="JSON file with the 'models' list")
    train.add_argument("--clusters", required=True, help="number of clusters, or 'auto'")
    train.add_argument("--dtype", choices=["float32", "float64"], default="float32")
    train.add_argument("--normalization", choices=NORMALIZATIONS, default="l2")
    train.add_argument("--shrinkage", type=float, default=None, help="prior weight in prompts")
    train.add_argument("--seed", type=int, default=42, help="k-means random_state")
    train.add_argument("--n-init", type=int, default=10)
    train.add_argument("--max-iter", type=int, default=300)
    train.add_argument("--embedding-model", default=None, help="default: as recorded by embed")
    train.add_argument("-o", "--output", required=True, help="profile to write (.json, .msgpack)")
    train.set_defaults(run=run_train)

    add = commands.add_parser("add-model", help="add a model to a profile from labelled prompts")
    add.add_argument("profile")
    add.add_argument("--embeddings", required=True)
    add.add_argument("--scores", required=True, help="JSON Lines prompts with 'scores'")
    add.add_argument("--model", required=True, help="PROVIDER/NAME")
    add.add_argument("--prices", required=True, help="IN,OUT: USD per million tokens")
    add.add_argument("--score-key", default=None, help="key in 'scores' (default: NAME)")
    add.add_argument("--shrinkage", type=float, default=None)
    add.add_argument("-o", "--output", required=True)
    add.set_defaults(run=run_add_model)

    remove = commands.add_parser("remove-model", help="remove a model from a profile")
    remove.add_argument("profile")
    remove.add_argument("--model", required=True, help="PROVIDER/NAME")
    remove.add_argument("-o", "--output", required=True)
    remove.set_defaults(run=run_remove_model)

    evaluate = commands.add_parser("evaluate", help="cost-quality curves on held-out prompts")
    evaluate.add_argument("profile")
    evaluate.add_argument("--embeddings", required=True)
    evaluate.add_argument("--scores", required=True, help="JSON Lines prompts with 'scores'")
    evaluate.add_argument("--models", default=None, help="models file giving the score keys")
    evaluate.add_argument("--train-embeddings", default=None, help="for the k-NN baseline")
    evaluate.add_argument("--train-scores", default=None, help="for the k-NN baseline")
    evaluate.add_argument("--biases", type=int, default=51, help="cost biases from 0 to 1")
    evaluate.add_argument("--report", default=None, help="Markdown file to write")
    evaluate.add_argument("--plot", default=None, help="PNG file to write")
    evaluate.set_defaults(run=run_evaluate)

    calibrate = commands.add_parser("calibrate", help="cost bias for a budget or quality floor")
    calibrate.add_argument("profile")
    calibrate.add_argument("--embeddings", required=True, help="a sample of traffic (.npy)")
    target = calibrate.add_mutually_exclusive_group(required=True)
    target.add_argument("--max-cost", type=float, help="mean USD per million tokens")
    target.add_argument("--min-quality", type=float, help="expected mean quality, 0 to 1")
    calibrate.set_defaults(run=run_calibrate)


def run_embed(args: argparse.Namespace) -> int:
    from zelvic.embed import DEFAULT_EMBEDDER, embed_texts

    texts = prompt_texts(read_prompts(args.prompts), args.prompts)
    vectors = embed_texts(texts, DEFAULT_EMBEDDER, args.batch_size, show_progress=True)
    np.save(args.output, vectors.astype(args.dtype))
    sidecar(args.output).write_text(json.dumps({"embedding_model": DEFAULT_EMBEDDER}) + "\n")
    print(f"wrote {len(texts)} embeddings of dimension {vectors.shape[1]} to {args.output}")
    return 0


def recorded_embedding_model(embeddings_path: str) -> str:
    try:
        return json.loads(sidecar(embeddings_path).read_text())["embedding_model"]
    except (OSError, ValueError, KeyError, TypeError):
        return ""


def run_train(args: argparse.Namespace) -> int:
    from zelvic.train import DEFAULT_SHRINKAGE, TrainingSettings, choose_n_clusters, train_profile

    models = read_models(args.models)
    _, scores = read_scores(args.scores, models)
    embeddings = load_embeddings(args.embeddings)
    check_rows(embeddings, len(scores), args.scores)
    settings = TrainingSettings(
        n_clusters=1,
        dtype=args.dtype,
        normalization=args.normalization,
        shrinkage=DEFAULT_SHRINKAGE if args.shrinkage is None else args.shrinkage,
        random_state=args.seed,
        n_init=args.n_init,
        max_iter=args.max_iter,
        embedding_model=args.embedding_model or recorded_embedding_model(args.embeddings),
    )
    if args.clusters == "auto":
        k, tried = choose_n_clusters(embeddings, scores, models, settings)
        print(
            "held-out AIQ by cluster count: "
            + ", ".join(f"{n}: {value:.4f}" for n, value in tried.items())
        )
    else:
        try:
            k = int(args.clusters)
        except ValueError:
            raise ValueError(
                f"--clusters must be a number or 'auto', got '{args.clusters}'"
            ) from None
    from dataclasses import replace

    profile = train_profile(embeddings, scores, models, replace(settings, n_clusters=k))
    save_profile(profile, args.output)
    print(
        f"wrote {args.output}: {k} clusters, {len(models)} models, "
        f"silhouette {profile.silhouette_score:.4f}"
    )
    return 0


def parse_prices(text: str) -> tuple[float, float]:
    try:
        cost_in, cost_out = (float(part) for part in text.split(","))
    except ValueError:
        raise ValueError(f"--prices must be IN,OUT (two numbers), got '{text}'") from None
    return cost_in, cost_out


def run_add_model(args: argparse.Namespace) -> int:
    from zelvic.extend import add_model, split_model_id
    from zelvic.train import DEFAULT_SHRINKAGE

    provider, name = split_model_id(args.model)
    cost_in, cost_out = parse_prices(args.prices)
    model = CandidateModel(provider, name, cost_in, cost_out, args.score_key or name)
    scores = score_matrix(read_prompts(args.scores), [model.score_key])[:, 0]
    embeddings = load_embeddings(args.embeddings)
    check_rows(embeddings, len(scores), args.scores)
    shrinkage = DEFAULT_SHRINKAGE if args.shrinkage is None else args.shrinkage
    profile = add_model(load_profile(args.profile), embeddings, scores, model, shrinkage)
    save_profile(profile, args.output)
    print(f"wrote {args.output}: added {model.model_id} from {len(scores)} labelled prompts")
    return 0


def run_remove_model(args: argparse.Namespace) -> int:
    from zelvic.extend import remove_model

    save_profile(remove_model(load_profile(args.profile), args.model), args.output)
    print(f"wrote {args.output}: removed {args.model}")
    return 0


def profile_score_keys(profile, models_path: str | None) -> list[str]:
    """Score keys of the profile's models: from a models file when given, else the names."""
    doc = profile_document(profile)
    ids = [f"{m['provider']}/{m['model_name']}" for m in doc["models"]]
    if models_path is None:
        return [m["model_name"] for m in doc["models"]]
    keys = {m.model_id: m.score_key for m in read_models(models_path)}
    missing = [i for i in ids if i not in keys]
    if missing:
        raise ValueError(f"{models_path} lacks the profile's models: {', '.join(missing)}")
    return [keys[i] for i in ids]


def run_evaluate(args: argparse.Namespace) -> int:
    from zelvic.evaluate import evaluate_profile
    from zelvic.report import markdown_report, plot_curves

    profile = load_profile(args.profile)
    keys = profile_score_keys(profile, args.models)
    scores = score_matrix(read_prompts(args.scores), keys)
    embeddings = load_embeddings(args.embeddings)
    check_rows(embeddings, len(scores), args.scores)
    train_embeddings = train_scores = None
    if (args.train_embeddings is None) != (args.train_scores is None):
        raise ValueError("--train-embeddings and --train-scores go together")
    if args.train_embeddings is not None:
        train_scores = score_matrix(read_prompts(args.train_scores), keys)
        train_embeddings = load_embeddings(args.train_embeddings)
        check_rows(train_embeddings, len(train_scores), args.train_scores)
    evaluation = evaluate_profile(
        profile,
        embeddings,
        scores,
        biases=args.biases,
        train_embeddings=train_embeddings,
        train_scores=train_scores,
    )
    title = f"Routing evaluation of {os.path.basename(args.profile)}"
    plot_ref = ""
    if args.plot:
        plot_curves(evaluation, args.plot, title)
        base = os.path.dirname(os.path.abspath(args.report)) if args.report else os.getcwd()
        plot_ref = os.path.relpath(os.path.abspath(args.plot), base)
    report = markdown_report(evaluation, title, plot=plot_ref)
    if args.report:
        Path(args.report).write_text(report)
    print(report)
    return 0


def run_calibrate(args: argparse.Namespace) -> int:
    from zelvic.calibrate import calibrate

    result = calibrate(
        load_profile(args.profile),
        load_embeddings(args.embeddings),
        max_cost=args.max_cost,
        min_quality=args.min_quality,
    )
    print(f"cost bias:        {result.cost_bias:.6g}")
    print(f"expected price:   {result.expected_price:.6g} USD per million tokens")
    print(f"expected quality: {result.expected_quality:.6g}")
    print("traffic share:")
    width = max(map(len, result.shares))
    for model, share in sorted(result.shares.items(), key=lambda kv: -kv[1]):
        print(f"  {model.ljust(width)}  {share:6.1%}")
    return 0


def route_input(args: argparse.Namespace, profile) -> np.ndarray:
    """The rows `zelvic route` routes: a .npy file, or texts embedded with the profile's model."""
    given = [x for x in (args.embeddings, args.text, args.prompts) if x]
    if len(given) != 1:
        raise ValueError("give exactly one of EMBEDDINGS, --text and --prompts")
    if args.embeddings:
        return load_embeddings(args.embeddings)
    from zelvic.data import normalize_embeddings
    from zelvic.embed import embed_texts

    texts = args.text or prompt_texts(read_prompts(args.prompts), args.prompts)
    vectors = embed_texts(texts, profile.embedding_model or "")
    return normalize_embeddings(vectors, profile.normalization_strategy)
