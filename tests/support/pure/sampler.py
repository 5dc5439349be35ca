"""The name the extension imports from the sampler module."""


class RosenblattSubsampler:
    pass
