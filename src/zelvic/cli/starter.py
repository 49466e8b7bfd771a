"""`zelvic init`: a starting profile for models nobody has graded yet, honest that it knows
nothing of their quality (zelvic.toolkit.starter)."""

from __future__ import annotations

import argparse

from zelvic.cli.arguments import encoder_options, output_option, positive_int
from zelvic.profiles import ClusteringSettings, ProfileDocument, save_profile
from zelvic.toolkit.data import CandidateModel, prompt_texts, read_models, read_prompts
from zelvic.toolkit.estimates import estimates_path


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = commands.add_parser(
        "init",
        parents=[encoder_options(), output_option()],
        help="start a profile for models nobody has graded yet",
        description="Writes a profile with the example profile's clusters for the encoder (or "
        "clusters of your own unlabelled prompts) and the same prior error rate for every "
        "model, marked unknown in its estimates sidecar: calibrate reports no quality for it "
        "and zelvic refit replaces the prior with graded evidence (docs/learning.md).",
    )
    parser.add_argument("--models", required=True, help="JSON file with the 'models' list")
    parser.add_argument(
        "--embedding-model", required=True, help="the encoder the profile routes with"
    )
    parser.add_argument(
        "--prompts",
        default=None,
        help="JSON Lines of unlabelled prompts ('prompt' member) to cluster instead of "
        "taking the example profile's clusters",
    )
    clustering = ClusteringSettings()
    parser.add_argument(
        "--clusters",
        type=positive_int,
        default=None,
        help="clusters made from --prompts (default: 16, at most one per 10 prompts)",
    )
    parser.add_argument(
        "--seed", type=int, default=clustering.random_state, help="k-means random_state"
    )
    parser.set_defaults(run=run_init)


def run_init(args: argparse.Namespace) -> int:
    from zelvic.embed import check_encoder
    from zelvic.toolkit.starter import example_clusters, prior_profile, unknown_estimates

    encoder = check_encoder(args.embedding_model)
    models = read_models(args.models)
    if args.prompts is None:
        if args.clusters is not None:
            raise ValueError("--clusters needs --prompts: the example's clusters are fixed")
        document = prior_profile(example_clusters(encoder), models)
        source = f"the example clusters for {encoder}"
    else:
        document = clustered(args, encoder, models)
        source = f"k-means over the {args.prompts} prompts"
    save_profile(document.to_profile(), args.output)
    sidecar = estimates_path(args.output)
    unknown_estimates(document).save(sidecar)
    print(
        f"wrote {args.output}: {document.n_clusters} clusters ({source}), "
        f"{len(models)} models, every error rate the prior {document.error_rates[0, 0]:g}"
    )
    print(f"wrote {sidecar}: no evidence yet, every model marked unknown until refits grade it")
    return 0


def clustered(
    args: argparse.Namespace, encoder: str, models: list[CandidateModel]
) -> ProfileDocument:
    """The prompts of --prompts embedded with `encoder` and clustered as training does."""
    from zelvic.embed import embed_texts
    from zelvic.toolkit.starter import cluster_count, prompt_clusters
    from zelvic.toolkit.train import TrainingSettings

    texts = prompt_texts(read_prompts(args.prompts), args.prompts)
    k = cluster_count(args.clusters, len(texts))  # before embedding: fail early
    settings = TrainingSettings(n_clusters=k, random_state=args.seed, embedding_model=encoder)
    embeddings = embed_texts(
        texts, encoder, show_progress=True, precision=args.precision, threads=args.threads
    )
    return prompt_clusters(embeddings, models, settings)
