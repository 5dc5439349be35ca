"""Chart building blocks: series, figures, subsampling and plotting functions."""
