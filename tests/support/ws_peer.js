// WebSocket peers for the client's tests, on 127.0.0.1, printing their port and ending after
// argv[3] seconds (60 when absent). Mode "ws" (argv[2]): npm ws without compression; the path
// picks a behaviour. Mode "raw": a hand-written server that answers the upgrade (or refuses it)
// as the path says and then sends the frame bytes given in hexadecimal after /ws/frames/, floods
// messages (/ws/flood-text: 10-byte texts, /ws/flood-binary: 512 KiB binaries) as fast as TCP
// takes them, or stops reading and never sends (/ws/stall).
'use strict';
const crypto = require('crypto');
const net = require('net');

const mode = process.argv[2];
setTimeout(() => process.exit(0), Number(process.argv[3] || 60) * 1000).unref();

// Writes `chunk` again and again while the socket takes it, until the socket goes.
function flood(socket, chunk) {
  const more = () => {
    while (!socket.destroyed && socket.write(chunk)) {}
  };
  socket.on('drain', more);
  more();
}

function serverFrame(opcode, payload) {
  const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length]) : Buffer.alloc(10);
  if (payload.length >= 126) {
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

if (mode === 'ws') {
  const { WebSocketServer } = require('ws');
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  wss.on('listening', () => console.log(wss.address().port));
  wss.on('connection', (ws, req) => {
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? null : data.toString();
      if (text === 'agent?') return ws.send('agent:' + req.headers['user-agent']);
      if (text === 'fragments?') {  // one text message in three frames, a ping between them
        ws.send('frag', { fin: false });
        ws.ping(Buffer.from('between'));
        ws.send('men', { fin: false });
        return ws.send('ted', { fin: true });
      }
      if (text === 'ping?') return ws.ping(Buffer.from('ping-payload'));
      if (text === 'close?') return ws.close(1001, 'server going');
      ws.send(data, { binary: isBinary });
    });
    ws.on('pong', (data) => ws.send('pong:' + data.toString()));
  });
} else {
  const server = net.createServer((socket) => {
    let head = '';
    socket.on('data', (chunk) => {
      if (head.includes('\r\n\r\n')) return;
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      const path = head.split(' ')[1];
      const key = /sec-websocket-key: (\S+)/i.exec(head)[1];
      const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      const ok = `HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\nsec-websocket-accept: ${accept}\r\n`;
      const [, , what, arg] = path.split('/');
      if (what === 'refuse') return socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 6\r\n\r\nno way');
      if (what === 'http10') return socket.end(ok.replace('HTTP/1.1', 'HTTP/1.0') + '\r\n');
      if (what === 'protocol') return socket.end(ok + 'sec-websocket-protocol: chat\r\n\r\n');
      if (what === 'wrong-accept') {
        // One character changed, whatever the key: one accept in 64 already starts with "x".
        const wrong = (accept[0] === 'x' ? 'y' : 'x') + accept.slice(1);
        return socket.end(ok.replace(accept, wrong) + '\r\n');
      }
      if (what === 'huge-head') return socket.write('HTTP/1.1 101 OK\r\nx: ' + 'a'.repeat(20000));
      if (what === 'frames') return socket.write(Buffer.concat([Buffer.from(ok + '\r\n'), Buffer.from(arg, 'hex')]));
      if (what === 'mute') return socket.write(ok + '\r\n');  // upgrades, then never answers
      if (what === 'stall') {
        socket.pause();
        return socket.write(ok + '\r\n');
      }
      if (what === 'flood-text' || what === 'flood-binary') {
        socket.write(ok + '\r\n');
        const frame = what === 'flood-text' ? serverFrame(1, Buffer.from('0123456789')) : serverFrame(2, Buffer.alloc(524288, 7));
        return flood(socket, what === 'flood-text' ? Buffer.concat(Array(1024).fill(frame)) : frame);
      }
      socket.end();
    });
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
}
