"""The profile-making commands: embed, train, add-model, remove-model, evaluate, calibrate."""

from __future__ import annotations

import argparse
import json
import math
import os
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from zelvic.cli.arguments import (
    encoder_options,
    labelled_options,
    output_option,
    positive_int,
    sidecar,
)
from zelvic.profiles import (
    ClusteringSettings,
    ProfileDocument,
    load_profile,
    save_profile,
    split_model_id,
)
from zelvic.routing import NORMALIZATIONS, load_embeddings
from zelvic.toolkit.data import (
    CandidateModel,
    check_rows,
    prompt_texts,
    read_models,
    read_prompts,
    score_matrix,
)
from zelvic.toolkit.estimates import (
    FOLDS,
    CrossFitted,
    Graded,
    InSample,
    QualityEstimate,
    estimates_for,
    estimates_path,
    fit_estimates,
)

if TYPE_CHECKING:
    from zelvic_core_ext import RouterProfile

PRINTED_POINTS = 24  # operating points the printed report lists; --report has them all


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    labelled, output = labelled_options(), output_option()

    embed = commands.add_parser(
        "embed", parents=[encoder_options()], help="embed the prompts of a JSON Lines file"
    )
    embed.add_argument("prompts", help="JSON Lines file, one object with 'prompt' per line")
    embed.add_argument("-o", "--output", required=True, help=".npy file to write")
    embed.add_argument("--batch-size", type=positive_int, default=32)
    embed.add_argument("--dtype", choices=["float32", "float16"], default="float32")
    embed.add_argument(
        "--embedding-model",
        default=None,
        help="the encoder, recorded for train and checked against a profile's by the commands "
        "reading the vectors (default: zelvic/minilm-static-256, the fast static one; "
        "sentence-transformers/all-MiniLM-L6-v2 for profiles trained on it, see docs/training.md)",
    )
    embed.set_defaults(run=run_embed)

    train = commands.add_parser(
        "train", parents=[labelled, output], help="train a profile from embeddings and scores"
    )
    train.add_argument("--models", required=True, help="JSON file with the 'models' list")
    train.add_argument("--clusters", required=True, help="number of clusters, or 'auto'")
    train.add_argument("--dtype", choices=["float32", "float64"], default="float32")
    clustering = ClusteringSettings()  # the defaults a profile records
    train.add_argument(
        "--normalization", choices=NORMALIZATIONS, default=clustering.normalization_strategy
    )
    train.add_argument("--shrinkage", type=float, default=None, help="prior weight in prompts")
    train.add_argument(
        "--seed", type=int, default=clustering.random_state, help="k-means random_state"
    )
    train.add_argument("--n-init", type=int, default=clustering.n_init)
    train.add_argument("--max-iter", type=int, default=clustering.max_iter)
    train.add_argument(
        "--embedding-model",
        default=None,
        help="the encoder of the embeddings (default: as recorded by embed, else "
        "zelvic/minilm-static-256)",
    )
    train.set_defaults(run=run_train)

    add = commands.add_parser(
        "add-model", parents=[labelled, output], help="add a model from labelled prompts"
    )
    add.add_argument("profile")
    add.add_argument("--model", required=True, help="PROVIDER/NAME")
    add.add_argument("--prices", required=True, help="IN,OUT: USD per million tokens")
    add.add_argument("--score-key", default=None, help="key in 'scores' (default: NAME)")
    add.add_argument("--shrinkage", type=float, default=None)
    add.set_defaults(run=run_add_model)

    remove = commands.add_parser(
        "remove-model", parents=[output], help="remove a model from a profile"
    )
    remove.add_argument("profile")
    remove.add_argument("--model", required=True, help="PROVIDER/NAME")
    remove.set_defaults(run=run_remove_model)

    evaluate = commands.add_parser(
        "evaluate", parents=[labelled], help="cost-quality curves on held-out prompts"
    )
    evaluate.add_argument("profile")
    evaluate.add_argument("--models", default=None, help="models file giving the score keys")
    evaluate.add_argument("--train-embeddings", default=None, help="for the k-NN baseline")
    evaluate.add_argument("--train-scores", default=None, help="for the k-NN baseline")
    evaluate.add_argument(
        "--biases",
        type=positive_int,
        default=None,
        help="sample the router at this many cost biases from 0 to 1 instead of computing "
        "its exact frontier",
    )
    evaluate.add_argument("--report", default=None, help="Markdown file to write")
    evaluate.add_argument("--plot", default=None, help="PNG file to write")
    evaluate.set_defaults(run=run_evaluate)

    calibrate = commands.add_parser(
        "calibrate",
        help="cost bias for a budget or quality floor",
        description="Routes a traffic sample at every operating point of its exact frontier. "
        "Expected quality comes from grades of the sample (--scores) when given, else from the "
        "cross-fitted error rates beside the profile (P.estimates.json, written by train), "
        "else from the profile's own rates, which are optimistic; the output names which.",
    )
    calibrate.add_argument("profile")
    calibrate.add_argument("--embeddings", required=True, help="a sample of traffic (.npy)")
    calibrate.add_argument("--scores", default=None, help="grades of the sample (JSON Lines)")
    calibrate.add_argument("--models", default=None, help="models file giving the score keys")
    target = calibrate.add_mutually_exclusive_group(required=True)
    target.add_argument("--max-cost", type=float, help="mean USD per million tokens")
    target.add_argument("--min-quality", type=float, help="expected mean quality, 0 to 1")
    calibrate.set_defaults(run=run_calibrate)


def run_embed(args: argparse.Namespace) -> int:
    from zelvic.embed import DEFAULT_EMBEDDER, embed_texts

    model = args.embedding_model or DEFAULT_EMBEDDER
    texts = prompt_texts(read_prompts(args.prompts), args.prompts)
    vectors = embed_texts(
        texts,
        model,
        args.batch_size,
        show_progress=True,
        precision=args.precision,
        threads=args.threads,
    )
    np.save(args.output, vectors.astype(args.dtype))
    Path(sidecar(args.output)).write_text(json.dumps({"embedding_model": model}) + "\n")
    print(f"wrote {len(texts)} embeddings of dimension {vectors.shape[1]} to {args.output}")
    return 0


def recorded_embedding_model(embeddings_path: str) -> str:
    try:
        name: str = json.loads(Path(sidecar(embeddings_path)).read_text())["embedding_model"]
        return name
    except (OSError, ValueError, KeyError, TypeError):
        return ""


def check_recorded_encoder(embeddings_path: str, encoder: str) -> None:
    """Refuses embeddings `zelvic embed` recorded as made by another encoder than `encoder`,
    the one a profile's vectors come from: mixed encoders route on meaningless distances.
    Files without a record (made elsewhere) are taken as they are."""
    recorded = recorded_embedding_model(embeddings_path)
    if recorded and recorded != encoder:
        raise ValueError(
            f"{embeddings_path} was embedded with {recorded} but the profile uses {encoder}: "
            f"embed its prompts with `zelvic embed --embedding-model {encoder}`"
        )


def profile_embeddings(embeddings_path: str, profile: RouterProfile) -> np.ndarray:
    """The rows of `embeddings_path`, checked to come from `profile`'s encoder."""
    from zelvic.embed import profile_encoder

    check_recorded_encoder(embeddings_path, profile_encoder(profile.embedding_model))
    return load_embeddings(embeddings_path)


def labelled_sample(
    args: argparse.Namespace, score_keys: list[str], profile: RouterProfile | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """The --embeddings rows and the --scores grades of the given keys, checked row for row,
    and against `profile`'s encoder when given."""
    if profile is None:
        embeddings = load_embeddings(args.embeddings)
    else:
        embeddings = profile_embeddings(args.embeddings, profile)
    scores = score_matrix(read_prompts(args.scores), score_keys)
    check_rows(embeddings, len(scores), args.scores)
    return embeddings, scores


def run_train(args: argparse.Namespace) -> int:
    from zelvic.embed import DEFAULT_EMBEDDER, check_encoder
    from zelvic.toolkit.train import DEFAULT_SHRINKAGE, TrainingSettings, choose_n_clusters, train

    if args.embedding_model is not None:
        check_encoder(args.embedding_model)
    encoder = args.embedding_model or recorded_embedding_model(args.embeddings) or DEFAULT_EMBEDDER
    check_recorded_encoder(args.embeddings, encoder)
    models = read_models(args.models)
    embeddings, scores = labelled_sample(args, [m.score_key for m in models])
    settings = TrainingSettings(
        n_clusters=1,
        dtype=args.dtype,
        normalization=args.normalization,
        shrinkage=DEFAULT_SHRINKAGE if args.shrinkage is None else args.shrinkage,
        random_state=args.seed,
        n_init=args.n_init,
        max_iter=args.max_iter,
        embedding_model=encoder,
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
    trained = train(embeddings, scores, models, replace(settings, n_clusters=k))
    profile = trained.profile
    save_profile(profile, args.output)
    print(
        f"wrote {args.output}: {k} clusters, {len(models)} models, "
        f"silhouette {profile.silhouette_score:.4f}"
    )
    if len(scores) < FOLDS:
        print(f"no cross-fitted estimates: they need at least {FOLDS} prompts")
        return 0
    estimates = fit_estimates(
        ProfileDocument.of(profile), trained.labels, 1.0 - scores, settings.shrinkage, args.seed
    )
    write_estimates(estimates, args.output)
    return 0


def write_estimates(estimates: CrossFitted, profile_path: str) -> None:
    path = estimates_path(profile_path)
    estimates.save(path)
    print(f"wrote {path}: cross-fitted error rates ({estimates.folds} folds) for calibrate")


def carry_estimates(
    found: tuple[CrossFitted | None, str],
    changed_profile: ProfileDocument,
    output: str,
    change: Callable[[CrossFitted, ProfileDocument], CrossFitted],
) -> None:
    """Writes the estimates `estimates_for` found beside the changed profile's input, changed
    by `change` for `changed_profile`, beside `output`; says why not when there are none that
    fit."""
    estimates, why = found
    if estimates is not None:
        try:
            changed = change(estimates, changed_profile)
        except ValueError as problem:  # e.g. too few labelled prompts to fold
            why = str(problem)
        else:
            write_estimates(changed, output)
            return
    print(f"no cross-fitted estimates for {output} ({why}): calibrate will say so")


def parse_prices(text: str) -> tuple[float, float]:
    try:
        cost_in, cost_out = (float(part) for part in text.split(","))
    except ValueError:
        raise ValueError(f"--prices must be IN,OUT (two numbers), got '{text}'") from None
    return cost_in, cost_out


def run_add_model(args: argparse.Namespace) -> int:
    from zelvic.toolkit.extend import add_model, added_model_estimates
    from zelvic.toolkit.train import DEFAULT_SHRINKAGE

    provider, name = split_model_id(args.model)
    cost_in, cost_out = parse_prices(args.prices)
    model = CandidateModel(provider, name, cost_in, cost_out, args.score_key or name)
    source = load_profile(args.profile)
    embeddings, scores = labelled_sample(args, [model.score_key], source)
    shrinkage = DEFAULT_SHRINKAGE if args.shrinkage is None else args.shrinkage
    found = estimates_for(args.profile, ProfileDocument.of(source))  # before -o may replace it
    profile = add_model(source, embeddings, scores[:, 0], model, shrinkage)
    save_profile(profile, args.output)
    print(f"wrote {args.output}: added {model.model_id} from {len(scores)} labelled prompts")
    carry_estimates(
        found,
        ProfileDocument.of(profile),
        args.output,
        lambda estimates, document: added_model_estimates(
            estimates, document, embeddings, scores[:, 0], shrinkage
        ),
    )
    return 0


def run_remove_model(args: argparse.Namespace) -> int:
    from zelvic.toolkit.extend import remove_model

    source = load_profile(args.profile)
    found = estimates_for(args.profile, ProfileDocument.of(source))  # before -o may replace it
    profile = remove_model(source, args.model)
    save_profile(profile, args.output)
    print(f"wrote {args.output}: removed {args.model}")
    carry_estimates(
        found,
        ProfileDocument.of(profile),
        args.output,
        lambda estimates, document: estimates.without_model(document, args.model),
    )
    return 0


def profile_score_keys(document: ProfileDocument, models_path: str | None) -> list[str]:
    """Score keys of the profile's models: from a models file when given, else the names."""
    model_ids = document.model_ids
    if models_path is None:
        return [m.model_name for m in document.models]
    keys = {m.model_id: m.score_key for m in read_models(models_path)}
    missing = [i for i in model_ids if i not in keys]
    if missing:
        raise ValueError(f"{models_path} lacks the profile's models: {', '.join(missing)}")
    return [keys[i] for i in model_ids]


def run_evaluate(args: argparse.Namespace) -> int:
    from zelvic.toolkit.evaluate import evaluate_profile
    from zelvic.toolkit.report import markdown_report, plot_curves

    profile = load_profile(args.profile)
    keys = profile_score_keys(ProfileDocument.of(profile), args.models)
    embeddings, scores = labelled_sample(args, keys, profile)
    train_embeddings = train_scores = None
    if (args.train_embeddings is None) != (args.train_scores is None):
        raise ValueError("--train-embeddings and --train-scores go together")
    if args.train_embeddings is not None:
        train_scores = score_matrix(read_prompts(args.train_scores), keys)
        train_embeddings = profile_embeddings(args.train_embeddings, profile)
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
    if args.report:
        Path(args.report).write_text(markdown_report(evaluation, title, plot=plot_ref))
    print(markdown_report(evaluation, title, plot=plot_ref, max_points=PRINTED_POINTS))
    return 0


def quality_estimate(
    args: argparse.Namespace, document: ProfileDocument, embeddings: np.ndarray
) -> QualityEstimate:
    """The estimate calibrate uses: the graded sample, else the sidecar, else in-sample."""
    from zelvic.toolkit.calibrate import sidecar_estimate

    if args.scores is not None:
        scores = score_matrix(read_prompts(args.scores), profile_score_keys(document, args.models))
        check_rows(embeddings, len(scores), args.scores)
        return Graded(scores, f"measured: the chosen models' grades in {args.scores}")
    estimates, why = estimates_for(args.profile, document)
    if estimates is None:
        return InSample(
            document.error_rates,
            f"in-sample: the profile's own error rates, optimistic for new prompts ({why}; "
            "zelvic train writes cross-fitted ones, or grade the sample and pass --scores)",
        )
    return sidecar_estimate(estimates, document, os.path.basename(estimates_path(args.profile)))


def run_calibrate(args: argparse.Namespace) -> int:
    from zelvic.toolkit.calibrate import calibrate

    profile = load_profile(args.profile)
    embeddings = profile_embeddings(args.embeddings, profile)
    estimate = quality_estimate(args, ProfileDocument.of(profile), embeddings)
    result = calibrate(
        profile,
        embeddings,
        max_cost=args.max_cost,
        min_quality=args.min_quality,
        estimate=estimate,
    )
    low, high = result.bias_range
    print(f"cost bias:        {result.cost_bias:.6g} (routes alike from {low:.6g} to {high:.6g})")
    print(f"expected price:   {result.expected_price:.6g} USD per million tokens")
    quality = result.expected_quality
    if not math.isnan(quality):
        print(f"expected quality: {quality:.6g}")
    elif result.unknown:
        shares = " and ".join(f"{result.shares[m]:.1%}" for m in result.unknown)
        takes = "takes" if len(result.unknown) == 1 else "take"
        print(
            f"expected quality: unknown: no graded evidence yet for {' and '.join(result.unknown)}"
            f", which {takes} {shares} of the sample (the price above is exact)"
        )
    else:
        print("expected quality: unknown")
    print(f"quality estimate: {result.estimate}")
    print("traffic share:")
    width = max(map(len, result.shares))
    for model, share in sorted(result.shares.items(), key=lambda kv: -kv[1]):
        print(f"  {model.ljust(width)}  {share:6.1%}")
    return 0
