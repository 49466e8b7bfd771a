"""The floor the gateway is measured against: a bare pass-through proxy, an aiohttp server and
one client session forwarding every POST body to the upstream as it is and its answer back.
Nothing routed, checked, counted or logged.

    python bench/gateway/bare_proxy.py UPSTREAM_URL    # prints "port N" once listening
"""

from __future__ import annotations

import asyncio
import socket
import sys

from aiohttp import ClientSession, TCPConnector, web


async def serve(upstream: str) -> None:
    session = ClientSession(connector=TCPConnector(limit=0))

    async def forward(request: web.Request) -> web.Response:
        body = await request.read()
        async with session.post(
            upstream + request.path, data=body, headers={"content-type": "application/json"}
        ) as answer:
            data = await answer.read()
            return web.Response(body=data, status=answer.status, content_type="application/json")

    app = web.Application()
    app.router.add_post("/{path:.*}", forward)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(2048)
    await web.SockSite(runner, sock).start()
    print(f"port {sock.getsockname()[1]}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(serve(sys.argv[1]))
