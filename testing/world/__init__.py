"""The test world: everything vindle's tests, benchmarks and demo run
against. See README.md one folder up for the facilities and who uses them."""

from .certs import Certs, mint, trust_store  # noqa: F401
from .dns import Dnsmasq, RecordingDns, SilentDns, dnsmasq_args  # noqa: F401
from .server import Reply, Request, ScriptedServer  # noqa: F401
from .standard import (DNS, DNS_RECORDS, HOSTS, RECORDING_DNS,  # noqa: F401
                       SILENT_DNS, SYN_DROP, World, directory)
from .syn_drop import SynDropListener  # noqa: F401
from . import netns  # noqa: F401
