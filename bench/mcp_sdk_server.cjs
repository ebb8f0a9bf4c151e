// The smallest stdio server the official MCP library makes: one McpServer with one tool, on the
// library's own stdio transport. The benchmark feeds it the same requests as the program.
'use strict';
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');

const server = new McpServer({ name: 'bench', version: '1.0.0' });
server.tool('check_package', 'Validate the package.', async () => ({ content: [{ type: 'text', text: 'ok' }] }));
server.connect(new StdioServerTransport());
