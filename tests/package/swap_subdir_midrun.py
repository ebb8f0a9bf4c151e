"""Runs an in-place `package --web` on a game whose sub/t.png is a block-compressed texture, and
while the texture is being encoded (the program's encoder threads are running) swaps sub/ for a
symbolic link to a directory outside the game. Prints whether the swap happened, the exit
status, standard error and what the outside directory then holds.

    swap_subdir_midrun.py TOOL ENGINE WORKDIR
"""
import os
import random
import struct
import subprocess
import sys
import time
import zlib

tool, engine, work = sys.argv[1:4]
size = 512
game, victim = os.path.join(work, 'game'), os.path.join(work, 'victim')
os.makedirs(os.path.join(game, 'sub'))
os.makedirs(victim)


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


random.seed(1)
row = bytes(random.getrandbits(8) for _ in range(size * 4))
idat = zlib.compress((b'\x00' + row) + (b'\x02' + b'\x00' * (size * 4)) * (size - 1), 6)
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
       chunk(b'IDAT', idat) + chunk(b'IEND', b''))
with open(os.path.join(game, 'sub/t.png'), 'wb') as f:
    f.write(png)
with open(os.path.join(game, 'main.js'), 'w') as f:
    f.write('export function start(host) {}\n')
with open(os.path.join(game, 'moltravine.txt'), 'w') as f:
    f.write('name=Adv\nengine.api=1\nengine.minor=58\nengine.version=1.58.0\nengine.entry=main.js\n'
            'launch=index.html\nengine.textures.compress=bc\n')

run = subprocess.Popen([tool, 'package', '--web', game, '--offline', '--manifest', engine],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
swapped = False
deadline = time.time() + 60
while run.poll() is None and not swapped and time.time() < deadline:
    try:
        tasks = f'/proc/{run.pid}/task'
        names = [open(f'{tasks}/{t}/comm').read() for t in os.listdir(tasks)]
    except OSError:
        names = []
    if any(n.startswith('mlt-bc-encode') for n in names):
        os.rename(os.path.join(game, 'sub'), os.path.join(game, 'sub-moved'))
        os.symlink(victim, os.path.join(game, 'sub'))
        swapped = True
    else:
        time.sleep(0.0005)
_, err = run.communicate(timeout=120)
print('swapped' if swapped else 'not swapped')
print('exit', run.returncode)
sys.stdout.write(err.decode('utf-8', 'replace'))
print('outside', sorted(os.listdir(victim)))
