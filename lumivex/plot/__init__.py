"""Chart building blocks: series, figures, subsampling, plot functions."""
